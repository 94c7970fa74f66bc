// Validation of a PSI map against a landslide inventory: the ROC curve, its
// area and the success-rate curve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace talven {

//! The header line of validation.csv (without its line end).
inline constexpr const char* validation_csv_header = "psi,fpr,tpr,area_share,slide_share";

//! Most threshold rows of validation.csv.
inline constexpr std::size_t max_validation_rows = 1000;

//! The cells taken at one threshold: every cell whose PSI is at least psi.
struct RocPoint {
  double psi = 0.0;
  std::int64_t slides = 0;   //!< landslide cells taken
  std::int64_t stables = 0;  //!< stable cells taken
};

//! Everything validate reports.
struct RocCurve {
  std::int64_t slide_cells = 0;
  std::int64_t stable_cells = 0;
  //! Area under the ROC curve: the Mann-Whitney statistic, the share of
  //! (landslide, stable) cell pairs where the landslide cell has the higher
  //! PSI, ties counted half; computed from whole-number counts and rounded
  //! once.
  double auc = 0.0;
  //! One point per distinct PSI, by decreasing PSI; the last takes every cell.
  std::vector<RocPoint> points;

  std::int64_t cells() const { return slide_cells + stable_cells; }
  double fpr(const RocPoint& p) const;          //!< stable cells taken / stable cells
  double tpr(const RocPoint& p) const;          //!< landslide cells taken / landslide cells
  double area_share(const RocPoint& p) const;   //!< cells taken / cells
  double slide_share(const RocPoint& p) const;  //!< the same as tpr
};

//! Counts the cells of both grids per distinct PSI value, band by band; the
//! bands may come in any order, and accumulators that saw different bands
//! may be merged: the counts are the same.
class RocAccumulator {
 public:
  //! psi_path names the PSI grid in messages.
  explicit RocAccumulator(std::string psi_path = {});

  //! Adds rows first_row.. (from 1) of ncols columns: cells cells of both
  //! grids in row order. A cell where either grid is no-data (is_nodata) is
  //! left out; an inventory cell other than 0 marks a landslide. A PSI
  //! outside 0..1 is an Error (format) at its row and column of the PSI
  //! grid, and nothing of the band is kept.
  void add_rows(std::int32_t first_row, std::int32_t ncols, std::size_t cells, const double* psi,
                std::int32_t psi_nodata, const double* inventory,
                std::int32_t inventory_nodata);

  void merge(const RocAccumulator& other);

  std::int64_t slide_cells() const { return slide_cells_; }
  std::int64_t stable_cells() const { return stable_cells_; }

  //! The curves. Without a PSI cell that holds data the ROC curve is
  //! undefined: an Error (format) naming the PSI grid; without a landslide
  //! cell or without a stable cell likewise, naming inventory_path.
  RocCurve curve(const std::string& inventory_path) const;

 private:
  struct Counts {
    std::int64_t slides = 0;
    std::int64_t stables = 0;
  };
  // PSI values of a grid file are mostly whole millionths (6 decimals):
  // those are counted in an array by their number of millionths, which
  // keeps neighbouring values of a smooth map close in memory; any other
  // value in a hash map. A value always goes to the same one of the two.
  static constexpr std::int64_t millionths = 1000000;
  Counts& counts_of(double psi);

  std::string psi_path_;
  std::vector<Counts> decimal_counts_;  // empty until a first decimal value
  std::unordered_map<double, Counts> counts_;
  std::int64_t slide_cells_ = 0;
  std::int64_t stable_cells_ = 0;
  std::int64_t psi_cells_ = 0;  // cells whose PSI is not no-data
};

//! At most max_rows of the points, evenly spaced by index, always with the
//! first and the last; all of them when there are no more than max_rows.
std::vector<RocPoint> thin_points(const std::vector<RocPoint>& points,
                                  std::size_t max_rows = max_validation_rows);

//! validation.csv: the header line and one row per point of the thinned
//! curve, LF line ends, each real in the shortest form that reads back to
//! the same double.
std::string validation_csv(const RocCurve& curve);

}  // namespace talven
