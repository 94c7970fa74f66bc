// The per-unit summary of a run's output grids (summary.csv).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/exact_sum.h"
#include "data/land_unit.h"
#include "data/run_level.h"

namespace talven {

//! The header line of summary.csv (without its line end).
inline constexpr const char* summary_csv_header =
    "unit,pixels,area_ha,psi,psi_se,psi_min,psi_max,sdrl_mean,ssy_mean,yield_mg_per_yr,idl_mean";

//! The PSI of land units 1..table.count after a level-I or level-II run, in
//! the order SummaryAccumulator takes them.
std::vector<double> unit_psi_values(const LandUnitTable& table);

//! Gathers the figures of summary.csv from the four output grids, band by
//! band, without holding a grid. Sums are exact (ExactSum), so bands may be
//! added in any order and spread over accumulators joined with merge(): the
//! text of csv() is the same however the rows were split.
//!
//! A pixel has a result when its PSI is not no-data (is_nodata, the rule of
//! the grid writer); it then counts for its land unit with its PSI, SDRL,
//! SSY and IDL (at level I, SDRL and SSY are the unit's own values).
class SummaryAccumulator {
 public:
  //! level 1..3; unit_count the land units 1..unit_count of the table;
  //! cellsize the grids' cell size in metres (a cell covers cellsize^2 /
  //! 10000 ha); pixel_samples the samples behind each pixel PSI at level III
  //! (at least 1; not used at levels I and II); unit_psi[u - 1] the PSI of
  //! land unit u at levels I and II (at least unit_count values, each 0..1;
  //! not used at level III). Anything else is an Error (usage).
  SummaryAccumulator(std::int32_t level, std::int32_t unit_count, double cellsize,
                     std::int32_t pixel_samples, std::vector<double> unit_psi);

  //! Adds cells cells of the output grids (any whole band of rows; lus the
  //! land-unit codes of the same cells), nodata the grids' no-data code. A
  //! pixel with a result whose code is outside 1..unit_count is an Error
  //! (limit), and so is a PSI outside 0..1 (arithmetic); nothing of the band
  //! is kept then.
  void add_rows(const std::int32_t* lus, const double* psi, const double* sdrl,
                const double* ssy, const double* idl, std::size_t cells, std::int32_t nodata);

  //! Adds what another accumulator of the same settings gathered.
  void merge(const SummaryAccumulator& other);

  //! What this accumulator has gathered, as bytes that merge_bytes of an
  //! accumulator of the same settings in a process of the same build takes
  //! (for runs split between processes).
  std::string gathered_bytes() const;
  //! merge() with an accumulator given by its gathered_bytes(); bytes of
  //! another size are an Error (usage).
  void merge_bytes(std::string_view bytes);

  //! The file text: the header line, one row per land unit 1..unit_count, a
  //! row "all", each line ended by LF. Reals have 10 significant digits
  //! (general format, point decimals). A unit without pixels has 0 pixels,
  //! area and yield and empty fields elsewhere. A figure that does not fit a
  //! double is an Error (arithmetic).
  std::string csv() const;

 private:
  struct UnitSums {
    std::int64_t pixels = 0;
    ExactSum psi;
    ExactSum psi_variance;  // sum of p (1 - p), level III
    ExactSum sdrl;
    ExactSum ssy;
    ExactSum idl;
    double psi_min = 0.0;
    double psi_max = 0.0;
    void add(const UnitSums& other);
  };
  std::string row(const std::string& name, const UnitSums& sums, double psi, double psi_se) const;

  Level level_;
  std::int32_t unit_count_;
  double cellsize_;
  std::int32_t pixel_samples_;
  std::vector<double> unit_psi_;
  std::vector<UnitSums> units_;
};

}  // namespace talven
