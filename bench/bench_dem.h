// The elevation model of the prepare benchmarks: a regional slope, ridges
// and valleys from a sum of plane waves of 300 m to 8 km, and a metre of
// cell-scale roughness that leaves closed pits and flats everywhere, as a
// real DEM has; no-data outside a disc-shaped outline touching the edges,
// and a no-data lake inside. 10 m cells, elevations to the centimetre.
#pragma once

#include <cmath>
#include <random>

#include "data/grid.h"

namespace talven::bench {

inline real_grid make_bench_dem(int n) {
  GridHeader h;
  h.ncols = n;
  h.nrows = n;
  h.xllcorner = 500000.0;
  h.yllcorner = 4000000.0;
  h.cellsize = 10.0;
  h.nodata_value = -9999;
  real_grid g;
  g.reset(h);
  std::mt19937 engine(12345);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  struct Wave {
    double kx, ky, phase, amplitude;
  };
  Wave waves[24];
  for (Wave& w : waves) {
    const double length = 300.0 * std::pow(8000.0 / 300.0, uniform(engine));
    const double angle = 3.141592653589793 * uniform(engine);
    const double k = 2.0 * 3.141592653589793 / length;
    w = {k * std::cos(angle), k * std::sin(angle), 6.283185307179586 * uniform(engine),
         0.01 * length * (0.5 + uniform(engine))};
  }
  const double size = n * h.cellsize;
  for (int r = 1; r <= n; ++r) {
    const double y = (n - r + 0.5) * h.cellsize;
    for (int c = 1; c <= n; ++c) {
      const double x = (c - 0.5) * h.cellsize;
      const double dx = x / size - 0.5;
      const double dy = y / size - 0.5;
      const double lake_x = x / size - 0.3;
      const double lake_y = y / size - 0.6;
      if (dx * dx + dy * dy > 0.25 || lake_x * lake_x + lake_y * lake_y < 0.002) {
        g.at(r, c) = -9999.0;
        continue;
      }
      double z = 800.0 + 0.05 * y;
      for (const Wave& w : waves) z += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
      z += uniform(engine);
      g.at(r, c) = std::round(z * 100.0) / 100.0;
    }
  }
  return g;
}

}  // namespace talven::bench
