// ROC counts, the exact area under the curve, the success-rate curve and the
// thinning of the points, on maps worked by hand.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/roc.h"
#include "data/error.h"

namespace talven {
namespace {

RocCurve curve_of(const std::vector<double>& psi, const std::vector<double>& inventory,
                  std::int32_t ncols) {
  RocAccumulator counts("psi.grd");
  counts.add_rows(1, ncols, psi.size(), psi.data(), -9999, inventory.data(), -9999);
  return counts.curve("inventory.asc");
}

// AUC is the share of (landslide, stable) pairs ordered right, ties half.
TEST(Roc, AreaUnderTheCurveByHand) {
  struct Case {
    const char* name;
    std::vector<double> psi;
    std::vector<double> inventory;
    double auc;
  };
  const Case cases[] = {
      {"perfect", {0.9, 0.8, 0.2, 0.1}, {1, 1, 0, 0}, 1.0},
      {"reversed", {0.1, 0.2, 0.8, 0.9}, {1, 1, 0, 0}, 0.0},
      {"all tied", {0.5, 0.5, 0.5, 0.5, 0.5}, {1, 0, 1, 0, 0}, 0.5},
      // Slides 0.8 and 0.5, stables 0.5, 0.5, 0.2: 0.8 beats 3; 0.5 ties 2
      // (counted 1) and beats 1: 5 of 6 pairs.
      {"partly tied", {0.8, 0.5, 0.5, 0.5, 0.2}, {1, 1, 0, 0, 0}, 5.0 / 6.0},
      // No-data cells of either grid are left out; any non-zero value marks
      // a slide.
      {"no-data and marks", {0.9, -9999, 0.3, 0.7, 0.1}, {2, 1, -9999, 0, -1}, 0.5},
      // Whole millionths and other values are counted apart and must still
      // be ordered together: 1/3 is above 0.333333 and below 0.5.
      {"thirds and decimals", {1.0 / 3, 0.5, 0.333333, 2.0 / 3}, {1, 1, 0, 0}, 0.5},
      {"a third apart", {1.0 / 3, 0.333333, 0.333334}, {1, 0, 0}, 0.5},
  };
  for (const Case& c : cases) {
    const RocCurve curve = curve_of(c.psi, c.inventory, static_cast<std::int32_t>(c.psi.size()));
    EXPECT_DOUBLE_EQ(curve.auc, c.auc) << c.name;
    for (std::size_t k = 1; k < curve.points.size(); ++k) {
      EXPECT_LT(curve.points[k].psi, curve.points[k - 1].psi) << c.name;
    }
  }
}

// A 3 x 3 map with ties and a no-data PSI cell:
//   psi  0.9 0.9 0.5    inventory 1 0 0
//        0.5 0.5 0.2              1 0 0
//        0.2 0.1  -               0 1 1
// 8 cells, slides at 0.9, 0.5 and 0.1. Taking cells by decreasing PSI:
//   >= 0.9: 1 slide, 1 stable; >= 0.5: 2, 3; >= 0.2: 2, 5; >= 0.1: 3, 5.
TEST(Roc, SuccessRateCurveOfASmallMap) {
  const RocCurve curve = curve_of({0.9, 0.9, 0.5, 0.5, 0.5, 0.2, 0.2, 0.1, -9999},
                                  {1, 0, 0, 1, 0, 0, 0, 1, 1}, 3);
  EXPECT_EQ(curve.cells(), 8);
  EXPECT_EQ(curve.slide_cells, 3);
  EXPECT_DOUBLE_EQ(curve.auc, 7.5 / 15.0);
  ASSERT_EQ(curve.points.size(), 4u);
  const double psi[] = {0.9, 0.5, 0.2, 0.1};
  const double area[] = {2.0 / 8, 5.0 / 8, 7.0 / 8, 1.0};
  const double slides[] = {1.0 / 3, 2.0 / 3, 2.0 / 3, 1.0};
  const double fpr[] = {1.0 / 5, 3.0 / 5, 1.0, 1.0};
  for (std::size_t k = 0; k < 4; ++k) {
    const RocPoint& p = curve.points[k];
    EXPECT_EQ(p.psi, psi[k]);
    EXPECT_EQ(curve.area_share(p), area[k]) << k;
    EXPECT_EQ(curve.slide_share(p), slides[k]) << k;
    EXPECT_EQ(curve.tpr(p), slides[k]) << k;
    EXPECT_EQ(curve.fpr(p), fpr[k]) << k;
  }
  EXPECT_EQ(validation_csv(curve),
            "psi,fpr,tpr,area_share,slide_share\n"
            "0.9,0.2,0.3333333333333333,0.25,0.3333333333333333\n"
            "0.5,0.6,0.6666666666666666,0.625,0.6666666666666666\n"
            "0.2,1,0.6666666666666666,0.875,0.6666666666666666\n"
            "0.1,1,1,1,1\n");
}

// Bands in any order, and accumulators merged, count the same cells.
TEST(Roc, BandsAndMergesGiveTheSameCurve) {
  std::vector<double> psi;
  std::vector<double> inventory;
  for (int i = 0; i < 600; ++i) {
    // Half whole hundredths, half 101ths (no whole millionths but 0 and 1).
    psi.push_back((i * 37 % 101) / (i % 2 == 0 ? 100.0 : 101.0));
    inventory.push_back((i * 13 % 7 == 0) ? 1.0 : 0.0);
  }
  const RocCurve whole = curve_of(psi, inventory, 20);
  RocAccumulator top("psi.grd");
  RocAccumulator bottom("psi.grd");
  bottom.add_rows(16, 20, 300, psi.data() + 300, -9999, inventory.data() + 300, -9999);
  top.add_rows(1, 20, 300, psi.data(), -9999, inventory.data(), -9999);
  bottom.merge(top);
  const RocCurve merged = bottom.curve("inventory.asc");
  EXPECT_EQ(merged.auc, whole.auc);
  EXPECT_EQ(validation_csv(merged), validation_csv(whole));
}

TEST(Roc, UndefinedCurvesAndBadPsiAreRefused) {
  struct Case {
    std::vector<double> psi;
    std::vector<double> inventory;
    const char* fragment;
  };
  const Case cases[] = {
      {{0.1, 0.2}, {0, 0}, "no landslide cell"},
      {{0.1, 0.2}, {1, 3}, "no stable cell"},
      {{0.1, -9999}, {-9999, 1}, "no landslide cell"},
  };
  for (const Case& c : cases) {
    try {
      curve_of(c.psi, c.inventory, 2);
      ADD_FAILURE() << c.fragment;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("undefined"), std::string::npos) << e.what();
      EXPECT_EQ(e.path(), "inventory.asc");
    }
  }
  RocAccumulator counts("psi.grd");
  const double psi[] = {0.5, 0.5, 0.5, 1.25};
  const double inventory[] = {1, 0, 1, 0};
  try {
    counts.add_rows(7, 2, 4, psi, -9999, inventory, -9999);
    ADD_FAILURE() << "a PSI of 1.25 was taken";
  } catch (const Error& e) {
    EXPECT_EQ(e.path(), "psi.grd");
    EXPECT_NE(std::string(e.what()).find("row 8, column 2"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("1.25 is outside 0..1"), std::string::npos) << e.what();
  }
  EXPECT_EQ(counts.slide_cells() + counts.stable_cells(), 0);
}

TEST(Roc, ThinningKeepsBothEndsAndAtMostTheLimit) {
  for (const std::size_t size : {1u, 2u, 999u, 1000u, 1001u, 2500u, 123457u}) {
    std::vector<RocPoint> points(size);
    for (std::size_t i = 0; i < size; ++i) {
      points[i] = {1.0 - static_cast<double>(i) / static_cast<double>(size),
                   static_cast<std::int64_t>(i), 0};
    }
    const std::vector<RocPoint> kept = thin_points(points);
    EXPECT_EQ(kept.size(), std::min<std::size_t>(size, 1000)) << size;
    EXPECT_EQ(kept.front().slides, 0) << size;
    EXPECT_EQ(kept.back().slides, static_cast<std::int64_t>(size - 1)) << size;
    for (std::size_t k = 1; k < kept.size(); ++k) {
      ASSERT_LT(kept[k].psi, kept[k - 1].psi) << size << " row " << k;
    }
  }
}

}  // namespace
}  // namespace talven
