/*
 * Turns pairs of PSI and inventory cells into a ROC curve and its CSV text. Rows are first reduced
 * to landslide and stable counts per distinct PSI, which accumulators merge by plain addition.
 * curve() then sorts the distinct values downwards and runs cumulative counts through them, so the
 * area comes from integers, not from summed rates. Counts become shares only when the thinned
 * points are printed.
 */
#include "analysis/roc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "data/error.h"
#include "data/grid.h"

namespace talven {

namespace {

// Products of cell counts can pass 64 bits: 2 * 4e9 * 4e9 is 3.2e19, above 2^64 at about 1.8e19.
__extension__ typedef unsigned __int128 uint128;

// whole must not be 0; curve() ensures this for its result by refusing grids without a landslide
// or a stable cell.
double share(std::int64_t part, std::int64_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole);
}

// The shortest form of a double takes at most 24 characters, so the buffer cannot run out.
// to_chars writes no terminating null, hence the append up to result.ptr.
void append_shortest(std::string& out, double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr);
}

}  // namespace

double RocCurve::fpr(const RocPoint& p) const { return share(p.stables, stable_cells); }
double RocCurve::tpr(const RocPoint& p) const { return share(p.slides, slide_cells); }
double RocCurve::area_share(const RocPoint& p) const {
  return share(p.slides + p.stables, cells());
}
double RocCurve::slide_share(const RocPoint& p) const { return tpr(p); }

RocAccumulator::RocAccumulator(std::string psi_path) : psi_path_(std::move(psi_path)) {}

void RocAccumulator::add_rows(std::int32_t first_row, std::int32_t ncols, std::size_t cells,
                              const double* psi, std::int32_t psi_nodata,
                              const double* inventory, std::int32_t inventory_nodata) {
  // The whole band is checked before anything is counted; with a single loop, a throw halfway
  // would leave part of the band in the counts.
  for (std::size_t i = 0; i < cells; ++i) {
    if (is_nodata(psi[i], psi_nodata) || is_nodata(inventory[i], inventory_nodata)) continue;
    // Written as a negated range test so that a NaN, which fails both comparisons, is refused too.
    if (!(psi[i] >= 0.0 && psi[i] <= 1.0)) {
      const auto columns = static_cast<std::size_t>(ncols > 0 ? ncols : 1);
      // With first_row 11 and 10 columns, i = 25 is row 13, column 6.
      throw Error::at_cell(ErrorKind::format, psi_path_,
                           first_row + static_cast<long>(i / columns),
                           static_cast<long>(i % columns) + 1,
                           fmt::format("PSI {} is outside 0..1", psi[i]));
    }
  }
  for (std::size_t i = 0; i < cells; ++i) {
    if (is_nodata(psi[i], psi_nodata)) continue;
    // Counted before the inventory is looked at, so that curve() can tell an empty PSI grid from
    // an inventory that shares no cell with it.
    ++psi_cells_;
    if (is_nodata(inventory[i], inventory_nodata)) continue;
    Counts& c = counts_of(psi[i]);
    if (inventory[i] != 0.0) {
      ++c.slides;
      ++slide_cells_;
    } else {
      ++c.stables;
      ++stable_cells_;
    }
  }
}

// 0.25 gives k = 250000, which divides back to 0.25 and goes to the array; 1.0 / 3 gives k =
// 333333, which divides back to 0.333333, a different double, and goes to the hash map.
RocAccumulator::Counts& RocAccumulator::counts_of(double psi) {
  // The double nearest k / 10^6 is what both the division below and the
  // grid reader give for k millionths, so the test is exact.
  const auto k = static_cast<std::int64_t>(std::nearbyint(psi * static_cast<double>(millionths)));
  if (static_cast<double>(k) / static_cast<double>(millionths) == psi) {
    // A PSI in 0..1 keeps k in 0..1000000, hence the extra slot. add_rows must have checked the
    // range, since k is used as an index unchecked.
    if (decimal_counts_.empty()) decimal_counts_.resize(millionths + 1);
    return decimal_counts_[static_cast<std::size_t>(k)];
  }
  return counts_[psi];
}

// Both sides sort values into array and map by the same test, so adding slot to slot and key to
// key cannot split one PSI over two entries.
void RocAccumulator::merge(const RocAccumulator& other) {
  if (!other.decimal_counts_.empty()) {
    if (decimal_counts_.empty()) decimal_counts_.resize(millionths + 1);
    for (std::size_t k = 0; k < other.decimal_counts_.size(); ++k) {
      decimal_counts_[k].slides += other.decimal_counts_[k].slides;
      decimal_counts_[k].stables += other.decimal_counts_[k].stables;
    }
  }
  for (const auto& [value, c] : other.counts_) {
    Counts& mine = counts_[value];
    mine.slides += c.slides;
    mine.stables += c.stables;
  }
  slide_cells_ += other.slide_cells_;
  stable_cells_ += other.stable_cells_;
  psi_cells_ += other.psi_cells_;
}

RocCurve RocAccumulator::curve(const std::string& inventory_path) const {
  const std::int64_t cells = slide_cells_ + stable_cells_;
  // Tested first: an empty PSI grid also leaves both cell counts at 0, and the next test would
  // blame the inventory.
  if (psi_cells_ == 0) {
    throw Error(ErrorKind::format, psi_path_, "",
                "the PSI grid has no cell with data (every cell holds its no-data code): the ROC "
                "curve is undefined");
  }
  if (slide_cells_ == 0 || stable_cells_ == 0) {
    throw Error(ErrorKind::format, inventory_path, "",
                fmt::format("the inventory marks {} of the {} cells where both grids have data "
                            "as landslide cells: with {} the ROC curve is undefined",
                            slide_cells_, cells,
                            slide_cells_ == 0 ? "no landslide cell" : "no stable cell"));
  }
  // A value sits in only one of the two containers, so the joined list has no duplicates and the
  // sort gives one order whatever the hash map's own.
  std::vector<std::pair<double, Counts>> values(counts_.begin(), counts_.end());
  for (std::size_t k = 0; k < decimal_counts_.size(); ++k) {
    const Counts& c = decimal_counts_[k];
    if (c.slides != 0 || c.stables != 0) {
      values.emplace_back(static_cast<double>(k) / static_cast<double>(millionths), c);
    }
  }
  std::sort(values.begin(), values.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });

  RocCurve curve;
  curve.slide_cells = slide_cells_;
  curve.stable_cells = stable_cells_;
  curve.points.reserve(values.size());
  // Twice the Mann-Whitney U: each landslide cell scores 2 for every stable
  // cell of lower PSI and 1 for every stable cell of equal PSI.
  uint128 twice_u = 0;
  std::int64_t slides = 0;
  std::int64_t stables = 0;
  for (const auto& [value, c] : values) {
    const std::int64_t stables_below = stable_cells_ - stables - c.stables;
    // Example: PSI 0.9 with 1 landslide cell, 0.5 with 1 landslide and 1 stable, 0.1 with 1
    // stable. The steps add 1 * (2 * 2 + 0) = 4, 1 * (2 * 1 + 1) = 3 and 0, so twice_u is 7 and
    // the area 7 / (2 * 4) = 0.875.
    twice_u += static_cast<uint128>(c.slides) *
               static_cast<uint128>(2 * stables_below + c.stables);
    slides += c.slides;
    stables += c.stables;
    curve.points.push_back({value, slides, stables});
  }
  const auto pairs = static_cast<long double>(slide_cells_) * static_cast<long double>(stable_cells_);
  curve.auc = static_cast<double>(static_cast<long double>(twice_u) / (2.0L * pairs));
  return curve;
}

std::vector<RocPoint> thin_points(const std::vector<RocPoint>& points, std::size_t max_rows) {
  // A max_rows of 0 or 1 cannot hold both ends, and 1 would divide by zero below, so all points
  // are returned.
  if (points.size() <= max_rows || max_rows < 2) return points;
  std::vector<RocPoint> kept;
  kept.reserve(max_rows);
  const std::size_t last = points.size() - 1;
  // Index k * last / (max_rows - 1): strictly increasing, since last is at
  // least max_rows - 1, from 0 to last.
  for (std::size_t k = 0; k < max_rows; ++k) {
    // 11 points cut to 4 rows take indexes 0, 3, 6 and 10.
    const auto index = static_cast<std::size_t>(static_cast<uint128>(k) * last /
                                                (max_rows - 1));
    kept.push_back(points[index]);
  }
  return kept;
}

std::string validation_csv(const RocCurve& curve) {
  std::string text = std::string(validation_csv_header) + "\n";
  // The shares still divide by the full curve's totals, so thinning drops rows without changing
  // the ones that stay.
  for (const RocPoint& p : thin_points(curve.points)) {
    append_shortest(text, p.psi);
    text += ',';
    append_shortest(text, curve.fpr(p));
    text += ',';
    append_shortest(text, curve.tpr(p));
    text += ',';
    append_shortest(text, curve.area_share(p));
    text += ',';
    append_shortest(text, curve.slide_share(p));
    text += '\n';
  }
  return text;
}

}  // namespace talven
