// Exact sums of doubles: kept in the data layer, where the pixel model
// reaches them too.
#pragma once

#include "data/exact_sum.h"
