// The Monte Carlo model of single pixels (level III), the masking rules
// shared with the output composition, and the bands of rows both work on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/grid.h"
#include "data/hydrology_table.h"
#include "data/land_unit.h"
#include "data/run_level.h"
#include "engine/random.h"

namespace talven {

//! The hydrology of a level-III run: the steady-state recharge R (mm per
//! day), the cell size L (m) and each unit's transmissivity bounds (m^2 per
//! day, by land-unit code). With it each sample's ru comes from the
//! relative wetness of the pixel instead of the unit's ru bounds.
struct PixelHydrology {
  double recharge = 0.0;
  double cell_size = 0.0;
  const TransmissivityBounds* by_unit = nullptr;
};

//! A band of consecutive rows of the maps a run reads, row after row: the
//! unit of work of the run pipeline. ddn and slope are null where the level
//! does not read them; area and hydrology are null but in a hydrology run.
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
  const double* area = nullptr;  //!< contributing area, m^2 (hydrology runs)
  double area_nodata = default_nodata_value;
  const PixelHydrology* hydrology = nullptr;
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
//! equals the slope no-data code (real cells compared exactly), and in a
//! hydrology run when its area cell equals the area no-data code.
inline bool pixel_masked(const BandInputs& in, Level level, std::size_t i) {
  if (in.lus[i] == in.lus_nodata) return true;
  if (level != Level::one && in.ddn[i] == in.ddn_nodata) return true;
  if (level != Level::three) return false;
  return in.slope[i] == in.slope_nodata || (in.area != nullptr && in.area[i] == in.area_nodata);
}

//! The whole maps of a run held in memory (ddn and slope may be empty where
//! the level does not use them).
struct PixelInputs {
  const integer_grid& lus;
  const real_grid& ddn;
  const real_grid& slope;
  const LandUnitTable& table;
  std::string lus_path;  //!< for messages
  //! A hydrology run: the area map (shaped like lus) and the hydrology.
  const real_grid* area = nullptr;
  const PixelHydrology* hydrology = nullptr;

  //! Rows first..first+count-1 as a band (ddn, slope and area where sized).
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

//! Unit weight of water, kN/m^3.
inline constexpr double water_unit_weight = 9.81;

//! What the hydrology gives a pixel for every sample: its steady-state
//! inflow per unit contour length, (R / 1000) x (A / L) in m^2 per day.
inline double pixel_inflow(const PixelHydrology& h, double area) {
  return (h.recharge / 1000.0) * (area / h.cell_size);
}

//! The relative wetness of one sample, W = min(q, 1) with
//! q = inflow / (T x sin b), and the ru it gives: ((W x 9.81) / g) x cos^2 b,
//! in exactly this order.
struct Wetness {
  double w;
  double ru;
};
inline Wetness sample_wetness(double inflow, double transmissivity, double g, double sb,
                              double cb) {
  // When inflow >= T x sin b the quotient is at least 1 however it rounds:
  // W is 1 without the division.
  const double capacity = transmissivity * sb;
  double w = 1.0;
  if (inflow < capacity) {
    const double q = inflow / capacity;
    w = q < 1.0 ? q : 1.0;
  }
  return {w, ((w * water_unit_weight) / g) * (cb * cb)};
}

//! PSI of one pixel of a hydrology run: per sample c, tan phi', then T
//! between the transmissivity bounds in the third place (where ru is drawn
//! otherwise), H and unit weight (five uniform values, the stream contract
//! of draw_sample); ru from the sample's wetness (sample_wetness); the
//! sample fails when FS <= 1. The mean wetness of the samples (their exact
//! sum divided by samples) goes to *wetness. Errors as simulate_pixel's.
double simulate_pixel_wet(const land_unit_record& record, const TransmissivityBounds& bounds,
                          double slope_gradient, double inflow, std::int32_t samples,
                          UniformSource& source, double* wetness);

//! Simulates the band's cells begin..end-1 into psi (one value per cell of
//! the band): masked pixels get the outputs' no-data code, the others their
//! PSI. In a hydrology run (in.hydrology set) the pixels are simulated by
//! simulate_pixel_wet and their mean wetness goes to wetness (no-data where
//! masked), which must then be given. An arithmetic error or a variate
//! failure is an Error naming the pixel and its unit. Codes must have been
//! checked to lie in 1..count.
void simulate_pixel_cells(const BandInputs& in, std::size_t begin, std::size_t end,
                          std::int32_t samples, UniformSource& source, double* psi,
                          double* wetness = nullptr);

//! The whole-map form: one row (from 1) into psi, shaped like the map (and
//! into wetness in a hydrology run).
void simulate_pixel_row(const PixelInputs& in, std::int32_t row, std::int32_t samples,
                        UniformSource& source, real_grid& psi, real_grid* wetness = nullptr);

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
