// The Monte Carlo model of single pixels (level III), the masking rules
// shared with the output composition, and the bands of rows both work on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/grid.h"
#include "data/land_unit.h"
#include "data/run_level.h"
#include "engine/random.h"

namespace talven {

//! A band of consecutive rows of the maps a run reads, row after row: the
//! unit of work of the run pipeline. ddn and slope are null where the level
//! does not read them.
struct BandInputs {
  std::int32_t first_row = 1;  //!< map row (from 1) of the band's first row
  std::int32_t rows = 0;
  std::int32_t ncols = 0;
  const std::int32_t* lus = nullptr;
  const double* ddn = nullptr;
  const double* slope = nullptr;
  std::int32_t lus_nodata = default_nodata_value;
  double ddn_nodata = default_nodata_value;
  double slope_nodata = default_nodata_value;
  //! The code of masked pixels in every output (see output_nodata_code).
  std::int32_t out_nodata = default_nodata_value;
  const LandUnitTable* table = nullptr;
  const std::string* lus_path = nullptr;  //!< for messages

  std::size_t cells() const {
    return static_cast<std::size_t>(rows) * static_cast<std::size_t>(ncols);
  }
  //! Map row and column (from 1) of a cell index of the band.
  std::int32_t row_of(std::size_t i) const {
    return first_row + static_cast<std::int32_t>(i / static_cast<std::size_t>(ncols));
  }
  std::int32_t col_of(std::size_t i) const {
    return 1 + static_cast<std::int32_t>(i % static_cast<std::size_t>(ncols));
  }
};

//! A pixel is masked (no-data in every output) when its land-unit code is
//! the map's no-data code, at levels II and III also when its Ddn cell
//! equals the Ddn no-data code, and at level III also when its slope cell
//! equals the slope no-data code (real cells compared exactly).
inline bool pixel_masked(const BandInputs& in, Level level, std::size_t i) {
  if (in.lus[i] == in.lus_nodata) return true;
  if (level != Level::one && in.ddn[i] == in.ddn_nodata) return true;
  return level == Level::three && in.slope[i] == in.slope_nodata;
}

//! The whole maps of a run held in memory (ddn and slope may be empty where
//! the level does not use them).
struct PixelInputs {
  const integer_grid& lus;
  const real_grid& ddn;
  const real_grid& slope;
  const LandUnitTable& table;
  std::string lus_path;  //!< for messages

  //! Rows first..first+count-1 as a band (ddn and slope where sized).
  BandInputs band(std::int32_t first, std::int32_t count) const;
};

//! Smallest slope gradient a pixel is simulated with.
inline constexpr double min_pixel_slope = 0.005;

//! A pixel's slope angle (degrees) and its sine and cosine, from its slope
//! gradient raised to at least min_pixel_slope.
struct PixelSlope {
  double angle;
  double sin;
  double cos;
};
PixelSlope pixel_slope(double gradient);

//! PSI of one pixel: samples draws of c, tan phi', ru, H and unit weight
//! from the record (exactly five uniform values per sample) on the pixel's
//! own slope gradient. A function of its arguments alone, so that chunks of
//! pixels can run on sources positioned at their stream offsets. An
//! arithmetic error is an Error (arithmetic) whose cause names it.
double simulate_pixel(const land_unit_record& record, double slope_gradient,
                      std::int32_t samples, UniformSource& source);

//! Simulates the band's cells begin..end-1 into psi (one value per cell of
//! the band): masked pixels get the outputs' no-data code, the others their
//! PSI. An arithmetic error or a variate failure is an Error naming the
//! pixel and its unit. Codes must have been checked to lie in 1..count.
void simulate_pixel_cells(const BandInputs& in, std::size_t begin, std::size_t end,
                          std::int32_t samples, UniformSource& source, double* psi);

//! The whole-map form: one row (from 1) into psi, shaped like the map.
void simulate_pixel_row(const PixelInputs& in, std::int32_t row, std::int32_t samples,
                        UniformSource& source, real_grid& psi);

//! Unmasked pixels of the band's cells begin..end-1 at level III; each
//! takes 5 x samples uniform values.
std::uint64_t unmasked_pixels(const BandInputs& in, std::size_t begin, std::size_t end);

//! Uniform values the pixels of rows first..last consume: 5 x samples for
//! each unmasked pixel (the stream offset of a chunk of rows).
std::uint64_t pixel_row_draws(const PixelInputs& in, std::int32_t first, std::int32_t last,
                              std::int32_t samples);

//! Each unit's last unmasked level-III pixel in row order, as its slope
//! gradient: fed band after band, it leaves each unit's slope_angle as a
//! serial run leaves it.
class LastPixelSlopes {
 public:
  LastPixelSlopes() : gradient_(static_cast<std::size_t>(max_land_units) + 1, -1.0),
                      seen_(static_cast<std::size_t>(max_land_units) + 1, false) {}
  void add_band(const BandInputs& in);
  void record_angles(LandUnitTable& table) const;

 private:
  std::vector<double> gradient_;
  std::vector<bool> seen_;
};

//! After a level-III run on whole maps: each unit's slope_angle holds the
//! angle of its last unmasked pixel in row order.
void record_pixel_slope_angles(const PixelInputs& in, LandUnitTable& table);

}  // namespace talven
