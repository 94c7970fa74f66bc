#include "analysis/summary.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "analysis/uncertainty.h"
#include "data/error.h"
#include "data/grid.h"

namespace talven {

namespace {

std::string number(double value) { return fmt::format("{:.10g}", value); }

// A figure of the file as a double; one too large for it is an error, so
// that no inf ever reaches the file.
double figure(long double value, const char* what) {
  const auto d = static_cast<double>(value);
  // Tested after the cast, because a long double can be finite where its double is not; NaN is
  // refused as well.
  if (!std::isfinite(d)) {
    throw Error(ErrorKind::arithmetic, "summary.csv", "",
                fmt::format("the {} is not a finite number", what));
  }
  return d;
}

}  // namespace

std::vector<double> unit_psi_values(const LandUnitTable& table) {
  std::vector<double> psi;
  // A negative count cast to size_t would ask for an enormous reserve. Records count from 1, so
  // unit u lands at psi[u - 1].
  psi.reserve(static_cast<std::size_t>(table.count > 0 ? table.count : 0));
  for (std::int32_t u = 1; u <= table.count; ++u) psi.push_back(table.record(u).psi);
  return psi;
}

SummaryAccumulator::SummaryAccumulator(std::int32_t level, std::int32_t unit_count,
                                       double cellsize, std::int32_t pixel_samples,
                                       std::vector<double> unit_psi)
    : level_(level_from_number(level).value_or(Level::one)),
      unit_count_(unit_count),
      cellsize_(cellsize),
      pixel_samples_(pixel_samples),
      unit_psi_(std::move(unit_psi)) {
  // The initializer list falls back to level one on a bad number only so that construction can
  // reach this throw.
  if (!level_from_number(level)) {
    throw Error(ErrorKind::usage, "", "", fmt::format("summary of level {}: not 1..3", level));
  }
  if (unit_count < 0) {
    throw Error(ErrorKind::usage, "", "", fmt::format("summary of {} land units", unit_count));
  }
  // The negated comparison catches NaN as well as 0 and negative sizes; infinity needs the second
  // test.
  if (!(cellsize > 0.0) || !std::isfinite(cellsize)) {
    throw Error(ErrorKind::usage, "", "",
                fmt::format("summary with a cell size of {}: not a positive number", cellsize));
  }
  if (level == 3 && pixel_samples < 1) {
    throw Error(ErrorKind::usage, "", "",
                fmt::format("summary of a level-III run of {} samples per pixel", pixel_samples));
  }
  if (level < 3) {
    if (unit_psi_.size() < static_cast<std::size_t>(unit_count)) {
      throw Error(ErrorKind::usage, "", "",
                  fmt::format("summary of {} land units with {} unit PSI values", unit_count,
                              unit_psi_.size()));
    }
    for (const double p : unit_psi_) psi_variance_term(p);  // throws unless 0..1
  }
  units_.resize(static_cast<std::size_t>(unit_count));
}

void SummaryAccumulator::UnitSums::add(const UnitSums& other) {
  // An empty slot holds 0 as its psi_min and psi_max; taking those in would pull the minimum down
  // to 0.
  if (other.pixels == 0) return;
  // pixels must still be the old count here: 0 means this side has no extremes yet and takes the
  // other's. Raising it first would break both tests.
  psi_min = pixels == 0 ? other.psi_min : std::min(psi_min, other.psi_min);
  psi_max = pixels == 0 ? other.psi_max : std::max(psi_max, other.psi_max);
  pixels += other.pixels;
  psi.add(other.psi);
  psi_variance.add(other.psi_variance);
  sdrl.add(other.sdrl);
  ssy.add(other.ssy);
  idl.add(other.idl);
}

void SummaryAccumulator::add_rows(const std::int32_t* lus, const double* psi, const double* sdrl,
                                  const double* ssy, const double* idl, std::size_t cells,
                                  std::int32_t nodata) {
  // Checked first, so that a failing band leaves the sums as they were.
  for (std::size_t i = 0; i < cells; ++i) {
    if (is_nodata(psi[i], nodata)) continue;
    if (lus[i] < 1 || lus[i] > unit_count_) {
      throw Error(ErrorKind::limit, "", fmt::format("cell {} of the band", i + 1),
                  fmt::format("land-unit code {} of a pixel with a result is outside 1..{}",
                              lus[i], unit_count_));
    }
    // Called only for its range check; the result is dropped.
    psi_variance_term(psi[i]);
  }
  for (std::size_t i = 0; i < cells; ++i) {
    const double p = psi[i];
    if (is_nodata(p, nodata)) continue;
    UnitSums& u = units_[static_cast<std::size_t>(lus[i] - 1)];
    // The first pixel sets both extremes, since a minimum started at 0 could never rise to the
    // true one.
    if (u.pixels == 0) {
      u.psi_min = p;
      u.psi_max = p;
    } else {
      u.psi_min = std::min(u.psi_min, p);
      u.psi_max = std::max(u.psi_max, p);
    }
    ++u.pixels;
    u.psi.add(p);
    if (level_ == Level::three) u.psi_variance.add(psi_variance_term(p));
    u.sdrl.add(sdrl[i]);
    u.ssy.add(ssy[i]);
    u.idl.add(idl[i]);
  }
}

void SummaryAccumulator::merge(const SummaryAccumulator& other) {
  if (other.level_ != level_ || other.unit_count_ != unit_count_ ||
      other.cellsize_ != cellsize_ || other.pixel_samples_ != pixel_samples_) {
    throw Error(ErrorKind::usage, "", "", "summaries of different runs cannot be merged");
  }
  // Equal unit counts, checked above, make the two vectors the same length.
  for (std::size_t k = 0; k < units_.size(); ++k) units_[k].add(other.units_[k]);
}

std::string SummaryAccumulator::gathered_bytes() const {
  // Copying the sums as raw bytes is valid only for trivially copyable types; a string or vector
  // member added to UnitSums stops the build here.
  static_assert(std::is_trivially_copyable_v<UnitSums>);
  std::string bytes(units_.size() * sizeof(UnitSums), '\0');
  // An empty vector may return a null data(), which memcpy must not be given even for 0 bytes.
  if (!units_.empty()) std::memcpy(bytes.data(), units_.data(), bytes.size());
  return bytes;
}

void SummaryAccumulator::merge_bytes(std::string_view bytes) {
  // The size proves only that the unit counts agree; equal level, cell size and samples remain the
  // caller's duty.
  if (bytes.size() != units_.size() * sizeof(UnitSums)) {
    throw Error(ErrorKind::usage, "", "", "summaries of different runs cannot be merged");
  }
  for (std::size_t k = 0; k < units_.size(); ++k) {
    UnitSums other;
    // Copied into a local because the bytes of a string_view need not be aligned for UnitSums.
    std::memcpy(&other, bytes.data() + k * sizeof(UnitSums), sizeof(UnitSums));
    units_[k].add(other);
  }
}

std::string SummaryAccumulator::row(const std::string& name, const UnitSums& s, double psi,
                                    double psi_se) const {
  // Cells of 20 m cover 400 / 10000 = 0.04 ha, so 50 pixels make 2 ha.
  const long double cell_ha =
      static_cast<long double>(cellsize_) * static_cast<long double>(cellsize_) / 10000.0L;
  const auto n = static_cast<long double>(s.pixels);
  const double area = figure(n * cell_ha, "area");
  // Means over 0 pixels would divide by zero. The row keeps its 11 fields: psi to ssy_mean empty,
  // yield 0, idl_mean empty.
  if (s.pixels == 0) return fmt::format("{},0,{},,,,,,,0,\n", name, number(area));
  // Checked here, before value() is used, so that the error names the unit.
  for (const ExactSum* sum : {&s.psi, &s.psi_variance, &s.sdrl, &s.ssy, &s.idl}) {
    if (!sum->finite()) {
      throw Error(ErrorKind::arithmetic, "summary.csv", name,
                  "an output value of the unit is not a finite number");
    }
  }
  // SSY is per hectare: two 0.04 ha pixels of 3 and 5 yield 8 * 0.04 = 0.32, while their mean SSY
  // is 4.
  const double yield = figure(s.ssy.value() * cell_ha, "sediment yield");
  return fmt::format("{},{},{},{},{},{},{},{},{},{},{}\n", name, s.pixels, number(area),
                     number(psi), number(psi_se), number(s.psi_min), number(s.psi_max),
                     number(figure(s.sdrl.value() / n, "mean SDRL")),
                     number(figure(s.ssy.value() / n, "mean SSY")), number(yield),
                     number(figure(s.idl.value() / n, "mean IDL")));
}

std::string SummaryAccumulator::csv() const {
  std::string text = std::string(summary_csv_header) + "\n";
  UnitSums all;
  // Level III: the mean of the pixel PSIs of some pixels and its standard
  // error, from their sums.
  auto pixel_mean = [this](const UnitSums& s, double& psi, double& se) {
    const auto n = static_cast<long double>(s.pixels);
    psi = figure(s.psi.value() / n, "mean PSI");
    // The pixels' errors are taken as independent, so their variances add: 4 pixels of PSI 0.5 at
    // 100 samples sum to 4 * 0.25 = 1, and sqrt(1 / 100) / 4 = 0.025.
    se = figure(std::sqrt(s.psi_variance.value() / pixel_samples_) / n, "PSI standard error");
  };
  // Levels I and II: the sums over units of N_u p_u and of N_u^2 p_u (1 - p_u),
  // for the pixel-weighted mean of the unit PSIs and its standard error.
  long double weighted_psi = 0.0L;
  long double weighted_variance = 0.0L;
  for (std::int32_t u = 1; u <= unit_count_; ++u) {
    const UnitSums& s = units_[static_cast<std::size_t>(u - 1)];
    all.add(s);
    double psi = 0.0;
    double se = 0.0;
    if (s.pixels > 0) {
      const auto n = static_cast<long double>(s.pixels);
      if (level_ == Level::three) {
        pixel_mean(s, psi, se);
      } else {
        // The PSI given to the constructor, not the mean of the unit's pixels; at these levels the
        // grid's PSI supplies only the minimum and maximum.
        psi = unit_psi_[static_cast<std::size_t>(u - 1)];
        se = psi_standard_error(psi, land_unit_samples);
        weighted_psi += n * psi;
        // n is squared because all pixels of a unit share one estimate, whose error does not
        // average out among them.
        weighted_variance += n * n * psi_variance_term(psi);
      }
    }
    text += row(std::to_string(u), s, psi, se);
  }
  double psi = 0.0;
  double se = 0.0;
  // Without pixels row() ignores psi and se, so they can stay 0.
  if (all.pixels > 0) {
    const auto n = static_cast<long double>(all.pixels);
    if (level_ == Level::three) {
      pixel_mean(all, psi, se);
    } else {
      // Units of 3 pixels at 0.2 and 1 pixel at 0.6 give (0.6 + 0.6) / 4 = 0.3; their variance sum
      // is 9 * 0.16 + 1 * 0.24 = 1.68.
      psi = figure(weighted_psi / n, "mean PSI");
      se = figure(std::sqrt(weighted_variance / land_unit_samples) / n, "PSI standard error");
    }
  }
  text += row("all", all, psi, se);
  return text;
}

}  // namespace talven
