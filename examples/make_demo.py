#!/usr/bin/env python3
"""Generates the synthetic demo catchment in examples/demo/.

Python 3 standard library only. The output depends only on SEED and the
constants below, so running the script again reproduces the committed files
byte for byte:

    python3 examples/make_demo.py            # writes examples/demo/
    python3 examples/make_demo.py --out DIR  # writes elsewhere

What it builds:
  * a smooth DEM (a regional slope towards an outlet, a main valley, side
    ridges and valleys, some long-wave relief) clipped to an irregular
    catchment outline; cells outside the outline are no-data in every map;
  * dem.asc    - the DEM (m, 2 decimals) after the fill below, so that
    every valley drains to the outlet: the input of `talven-l prepare`;
  * slope.asc  - slope gradient (m/m, tangent) from the DEM (central
    differences, one-sided at the outline);
  * ddn.asc    - average connectivity distance (m): the length of the
    steepest-descent path (D8 on the depression-filled DEM) from a cell to
    the first channel cell; channel cells (contributing area above a
    threshold) are 0;
  * lus.asc    - land units: lithology zone x slope class, codes 1..N;
  * table.csv  - one record per land unit, 17 numbers in table order, the
    slope bounds and the beta slope spectrum (alpha, beta by moments) taken
    from the unit's own slope cells, mobility = mean Ddn / runout length.
  * hydrology.csv - each unit's transmissivity bounds (m^2/day) by
    lithology zone, for a level III run with --recharge, --area, --hydrology.

A coarse Monte Carlo estimate of each unit's probability of slope instability
is printed on stderr as a check of the spread of the chosen parameters.
"""

import argparse
import heapq
import math
import os
import random
import sys

SEED = 20240611

NCOLS = 300
NROWS = 240
CELL = 20.0
XLL = 612340.0
YLL = 4181260.0
NODATA = -9999

# Slope classes (upper bounds of the gradient) and lithology zones.
SLOPE_CLASSES = [0.20, 0.45, 0.75]  # class 4 is everything steeper
LITHOLOGIES = [
    # name, cohesion (min,max) kPa, friction (min,max) deg, ru (min,max),
    # depth (min,max) m, unit weight (min,max) kN/m^3, runout m, return period y
    ("clay shales", (1.0, 6.0), (25.0, 31.0), (0.15, 0.50), (1.0, 2.5), (17.5, 19.5), 320.0, 15.0),
    ("flysch", (2.0, 8.0), (28.0, 34.0), (0.10, 0.45), (0.8, 2.0), (18.0, 20.0), 200.0, 30.0),
    ("sandstone", (5.0, 12.0), (32.0, 38.0), (0.05, 0.30), (0.5, 1.5), (19.0, 21.0), 110.0, 80.0),
    ("colluvium", (0.5, 4.0), (30.0, 36.0), (0.15, 0.50), (0.4, 1.2), (15.5, 18.0), 60.0, 8.0),
]

CHANNEL_AREA_CELLS = 100  # contributing cells that start a channel (0.04 km^2)


def smooth_noise(rng, n_waves, min_wavelength, max_wavelength, amplitude):
    """A sum of plane waves: a smooth random field f(x, y)."""
    waves = []
    for _ in range(n_waves):
        wavelength = rng.uniform(min_wavelength, max_wavelength)
        angle = rng.uniform(0.0, math.pi)
        phase = rng.uniform(0.0, 2.0 * math.pi)
        amp = amplitude * rng.uniform(0.5, 1.0) / math.sqrt(n_waves)
        k = 2.0 * math.pi / wavelength
        waves.append((k * math.cos(angle), k * math.sin(angle), phase, amp))

    def field(x, y):
        return sum(a * math.sin(kx * x + ky * y + p) for kx, ky, p, a in waves)

    return field


def build_dem(rng):
    width = NCOLS * CELL
    height = NROWS * CELL
    # Outlet at the middle of the southern edge; the main valley runs north
    # and meanders gently.
    outlet_x = 0.5 * width
    relief = smooth_noise(rng, 6, 1800.0, 4000.0, 120.0)
    meander = smooth_noise(rng, 3, 3000.0, 6000.0, 350.0)
    side_valleys = []
    for _ in range(7):
        side_valleys.append((rng.uniform(900.0, 1600.0), rng.uniform(0.0, 2.0 * math.pi),
                             rng.uniform(20.0, 45.0)))
    dem = [[0.0] * NCOLS for _ in range(NROWS)]
    for r in range(NROWS):
        y = height - (r + 0.5) * CELL  # distance north of the southern edge
        for c in range(NCOLS):
            x = (c + 0.5) * CELL
            axis = outlet_x + meander(0.0, y)
            d = abs(x - axis)
            z = 180.0 + 0.06 * y  # regional rise away from the outlet
            z += 0.16 * d + 160.0 * (1.0 - math.exp(-(d / 900.0) ** 2))  # valley flanks
            for wavelength, phase, amp in side_valleys:
                # ridges and valleys across the flanks, fading at the axis
                z += amp * min(1.0, d / 500.0) * math.sin(2.0 * math.pi * y / wavelength + phase
                                                           + 0.002 * d)
            z += relief(x, y)
            dem[r][c] = z
    return dem


def build_mask(rng):
    """Irregular catchment outline around the centre, touching the southern edge."""
    cx = 0.5 * NCOLS
    cy = 0.47 * NROWS
    harmonics = [(k, rng.uniform(0.02, 0.07), rng.uniform(0.0, 2.0 * math.pi)) for k in (2, 3, 5, 7)]
    mask = [[False] * NCOLS for _ in range(NROWS)]
    for r in range(NROWS):
        for c in range(NCOLS):
            dx = (c + 0.5 - cx) / (0.46 * NCOLS)
            dy = (r + 0.5 - cy) / (0.50 * NROWS)
            theta = math.atan2(dy, dx)
            radius = 1.0 + sum(a * math.sin(k * theta + p) for k, a, p in harmonics)
            mask[r][c] = math.hypot(dx, dy) <= radius
    return mask


NEIGHBOURS = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]


def fill_and_route(dem, mask):
    """Priority-flood fill from the outline's lowest cell, D8 receivers."""
    inside = [(r, c) for r in range(NROWS) for c in range(NCOLS) if mask[r][c]]
    outlet = min(inside, key=lambda rc: dem[rc[0]][rc[1]])
    filled = [row[:] for row in dem]
    done = [[False] * NCOLS for _ in range(NROWS)]
    heap = [(filled[outlet[0]][outlet[1]], 0, outlet)]
    done[outlet[0]][outlet[1]] = True
    order = []
    counter = 1
    while heap:
        z, _, (r, c) = heapq.heappop(heap)
        order.append((r, c))
        for dr, dc in NEIGHBOURS:
            rr, cc = r + dr, c + dc
            if 0 <= rr < NROWS and 0 <= cc < NCOLS and mask[rr][cc] and not done[rr][cc]:
                done[rr][cc] = True
                if filled[rr][cc] <= z:
                    filled[rr][cc] = z + 0.01
                heapq.heappush(heap, (filled[rr][cc], counter, (rr, cc)))
                counter += 1
    receiver = {}
    for r, c in order:
        best = None
        best_drop = 0.0
        for dr, dc in NEIGHBOURS:
            rr, cc = r + dr, c + dc
            if 0 <= rr < NROWS and 0 <= cc < NCOLS and mask[rr][cc]:
                step = CELL * (math.sqrt(2.0) if dr and dc else 1.0)
                drop = (filled[r][c] - filled[rr][cc]) / step
                if drop > best_drop:
                    best_drop = drop
                    best = (rr, cc, step)
        receiver[(r, c)] = best  # None only at the outlet
    return order, receiver, filled


def compute_slope(dem, mask):
    slope = [[0.0] * NCOLS for _ in range(NROWS)]
    for r in range(NROWS):
        for c in range(NCOLS):
            if not mask[r][c]:
                continue

            def grad(a, b):
                if a is not None and b is not None:
                    return (b - a) / (2.0 * CELL)
                if a is not None:
                    return (dem[r][c] - a) / CELL
                if b is not None:
                    return (b - dem[r][c]) / CELL
                return 0.0

            def at(rr, cc):
                if 0 <= rr < NROWS and 0 <= cc < NCOLS and mask[rr][cc]:
                    return dem[rr][cc]
                return None

            gx = grad(at(r, c - 1), at(r, c + 1))
            gy = grad(at(r + 1, c), at(r - 1, c))
            slope[r][c] = math.hypot(gx, gy)
    return slope


def lithology_zone(rng):
    """Zones 0..3: bands across the catchment bent by a smooth field."""
    bend = smooth_noise(rng, 4, 1500.0, 3500.0, 500.0)

    def zone(r, c):
        x = (c + 0.5) * CELL
        y = (NROWS - r - 0.5) * CELL
        u = 0.8 * x + 0.6 * y + bend(x, y)  # a rotated coordinate, 0..~8400
        if u < 2000.0:
            return 0
        if u < 3700.0:
            return 1
        if u < 5600.0:
            return 2
        return 3

    return zone


def slope_class(s):
    for i, bound in enumerate(SLOPE_CLASSES):
        if s < bound:
            return i
    return len(SLOPE_CLASSES)


def write_grid(path, values, mask, decimals):
    lines = [
        f"ncols         {NCOLS}",
        f"nrows         {NROWS}",
        f"xllcorner     {XLL:.1f}",
        f"yllcorner     {YLL:.1f}",
        f"cellsize      {CELL:.1f}",
        f"NODATA_value  {NODATA}",
    ]
    for r in range(NROWS):
        row = []
        for c in range(NCOLS):
            if not mask[r][c]:
                row.append(str(NODATA))
            elif decimals is None:
                row.append(str(values[r][c]))
            else:
                row.append(f"{values[r][c]:.{decimals}f}")
        lines.append(" ".join(row))
    with open(path, "w", encoding="ascii", newline="\n") as f:
        f.write("\n".join(lines) + "\n")


def tan_deg(a):
    return math.tan(math.radians(a))


def estimate_psi(rng, rec, slopes, samples=4000):
    """Infinite-slope factor of safety with the unit's own slope cells."""
    (cmin, cmax, fmin, fmax, rumin, rumax, hmin, hmax, gmin, gmax) = rec[:10]
    fails = 0
    for _ in range(samples):
        c = rng.uniform(cmin, cmax)
        t = rng.uniform(tan_deg(fmin), tan_deg(fmax))
        ru = rng.uniform(rumin, rumax)
        h = rng.uniform(hmin, hmax)
        g = rng.uniform(gmin, gmax)
        s = slopes[rng.randrange(len(slopes))]
        b = math.atan(s)
        sb, cb = math.sin(b), math.cos(b)
        if sb <= 0.0:
            continue
        w = (g * h) / cb
        fs = ((cb * cb - ru) * t + c / w) / (sb * cb)
        if fs <= 1.0:
            fails += 1
    return fails / samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                      "demo"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    rng = random.Random(SEED)
    dem = build_dem(rng)
    mask = build_mask(rng)
    # Open the outline at the main valley down to the southern edge.
    outlet_c = min(range(NCOLS), key=lambda c: dem[NROWS - 1][c])
    for r in range(NROWS - 1, -1, -1):
        if mask[r][outlet_c]:
            break
        for c in range(outlet_c - 3, outlet_c + 4):
            mask[r][c] = True

    slope = compute_slope(dem, mask)
    order, receiver, filled = fill_and_route(dem, mask)

    # Contributing area in cells, accumulated from the top of the flow tree.
    area = {rc: 1 for rc in order}
    for rc in reversed(order):
        rec = receiver[rc]
        if rec is not None:
            area[(rec[0], rec[1])] += area[rc]
    channel = {rc for rc in order if area[rc] >= CHANNEL_AREA_CELLS}
    ddn = [[0.0] * NCOLS for _ in range(NROWS)]
    for rc in order:  # receivers come before the cells that drain to them
        if rc in channel:
            continue
        rec = receiver[rc]
        if rec is None:
            continue
        ddn[rc[0]][rc[1]] = ddn[rec[0]][rec[1]] + rec[2]

    zone = lithology_zone(rng)
    n_classes = len(SLOPE_CLASSES) + 1
    lus = [[0] * NCOLS for _ in range(NROWS)]
    for r in range(NROWS):
        for c in range(NCOLS):
            if mask[r][c]:
                lus[r][c] = zone(r, c) * n_classes + slope_class(slope[r][c]) + 1
    n_units = len(LITHOLOGIES) * n_classes

    cells_of = {k: [] for k in range(1, n_units + 1)}
    for r in range(NROWS):
        for c in range(NCOLS):
            if mask[r][c]:
                cells_of[lus[r][c]].append((r, c))
    missing = [k for k, cells in cells_of.items() if not cells]
    if missing:
        sys.exit(f"land units without cells: {missing}")

    records = []
    check_rng = random.Random(SEED + 1)
    for k in range(1, n_units + 1):
        lith = LITHOLOGIES[(k - 1) // n_classes]
        _, coh, fri, ru, dep, gam, runout, period = lith
        s_vals = [slope[r][c] for r, c in cells_of[k]]
        # Bounds rounded outwards to the 4 decimals written, so they hold every cell.
        s_min = math.floor(min(s_vals) * 1e4) / 1e4
        s_max = math.ceil(max(s_vals) * 1e4) / 1e4
        span = s_max - s_min
        if span > 0.0:
            f = [(s - s_min) / span for s in s_vals]
            m = sum(f) / len(f)
            v = sum((x - m) ** 2 for x in f) / len(f)
            common = m * (1.0 - m) / v - 1.0 if v > 0.0 else 0.0
        else:
            m, common = 0.5, 0.0
        if common <= 0.0:
            common = 2.0  # degenerate spectrum: fall back to a mild bell
        alpha = max(m * common, 0.05)
        beta = max((1.0 - m) * common, 0.05)
        mean_ddn = sum(ddn[r][c] for r, c in cells_of[k]) / len(cells_of[k])
        mobility = mean_ddn / runout
        rec = (coh[0], coh[1], fri[0], fri[1], ru[0], ru[1], dep[0], dep[1], gam[0], gam[1],
               s_min, s_max, alpha, beta, runout, mobility, period)
        records.append(rec)
        psi = estimate_psi(check_rng, rec, s_vals)
        print(f"unit {k:2d} {lith[0]:12s} cells {len(s_vals):6d} slope {s_min:.3f}-{s_max:.3f} "
              f"alpha {alpha:.3f} beta {beta:.3f} mean Ddn {mean_ddn:7.1f} PSI~{psi:.3f}",
              file=sys.stderr)

    write_grid(os.path.join(args.out, "lus.asc"), lus, mask, None)
    write_grid(os.path.join(args.out, "slope.asc"), slope, mask, 4)
    write_grid(os.path.join(args.out, "ddn.asc"), ddn, mask, 1)
    # The DEM as the valleys drain: the closed basins of the long-wave relief
    # along the main valley filled (flat valley floors rising 0.01 m a cell).
    write_grid(os.path.join(args.out, "dem.asc"), filled, mask, 2)
    decimals = [2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 4, 4, 4, 4, 1, 4, 1]
    with open(os.path.join(args.out, "table.csv"), "w", encoding="ascii", newline="\n") as f:
        for rec in records:
            f.write(" ".join(f"{v:.{d}f}" for v, d in zip(rec, decimals)) + "\n")
    # The soils' transmissivity bounds (m^2/day) by lithology zone, for a
    # level III run with the hydrology: clay shales, flysch, sandstone, colluvium.
    transmissivity = [(0.5, 3.0), (2.0, 10.0), (10.0, 60.0), (3.0, 20.0)]
    with open(os.path.join(args.out, "hydrology.csv"), "w", encoding="ascii", newline="\n") as f:
        f.write("unit,transmissivity_min,transmissivity_max\n")
        for k in range(len(records)):
            low, high = transmissivity[k // 4]
            f.write(f"{k + 1},{low:.1f},{high:.1f}\n")

    inside = sum(row.count(True) for row in mask)
    all_ddn = [ddn[r][c] for r in range(NROWS) for c in range(NCOLS) if mask[r][c]]
    all_s = [slope[r][c] for r in range(NROWS) for c in range(NCOLS) if mask[r][c]]
    print(f"{inside} cells in the catchment, {len(channel)} channel cells, "
          f"slope {min(all_s):.3f}-{max(all_s):.3f}, Ddn 0-{max(all_ddn):.1f} m",
          file=sys.stderr)


if __name__ == "__main__":
    main()
