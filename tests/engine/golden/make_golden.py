#!/usr/bin/env python3
"""Writes the golden scenarios of the engine tests.

An independent calculation of the simulation, written from the model's
description and not from the C++ code: its own MT19937 (the reference
init_genrand / genrand_int32), its own variates, factor of safety,
composition and grid writer. Python floats are IEEE doubles and math.sin,
cos, atan, log and exp call the C library, so the results match the
program's to the last bit. Generator 2 calls gsl_cdf_beta_Pinv of the
installed GSL through ctypes, as the program does.

Run once from the repository root:  python3 tests/engine/golden/make_golden.py
Each scenario directory holds the inputs, args.txt (the run options), the
four expected grids and log.txt, whose millisecond field reads #ms#.
"""

import ctypes
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))


class MT19937:
    def __init__(self, seed):
        self.mt = [0] * 624
        self.mt[0] = seed & 0xFFFFFFFF
        for i in range(1, 624):
            prev = self.mt[i - 1]
            self.mt[i] = (1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF
        self.mti = 624

    def _refill(self):
        mt = self.mt
        for kk in range(624):
            y = (mt[kk] & 0x80000000) | (mt[(kk + 1) % 624] & 0x7FFFFFFF)
            v = mt[(kk + 397) % 624] ^ (y >> 1)
            if y & 1:
                v ^= 0x9908B0DF
            mt[kk] = v
        self.mti = 0

    def genrand_int32(self):
        if self.mti >= 624:
            self._refill()
        y = self.mt[self.mti]
        self.mti += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y

    def uniform(self):
        return self.genrand_int32() / 4294967296.0


def uniform_between(rng, low, high):
    u = rng.uniform()
    return (high - low) * u + low


def gamma_variate(rng, a):
    if a <= 0.4:
        n = 1.0 / a
    elif a > 4.0:
        n = 1.0 / math.sqrt(a)
    else:
        n = ((a - 0.4) * (1.0 / a)) / 3.6 + 1.0 / a
    b1 = a - 1.0 / n
    b2 = 1.0 / n + a
    c1 = 0.0 if a <= 0.4 else ((math.log(b1) - 1.0) * b1) * 0.5
    c2 = ((math.log(b2) - 1.0) * b2) * 0.5
    while True:
        u1 = rng.uniform()
        u2 = rng.uniform()
        if not (u1 > 0.0) or not (u2 > 0.0):
            continue
        w1 = math.log(u1) + c1
        w2 = math.log(u2) + c2
        y = (b1 * w2 - b2 * w1) * n
        if not (y > 0.0):
            continue
        x = (w2 - w1) * n
        if x <= math.log(y):
            return math.exp(x)


_gsl = None


def beta_pinv(u, a, b):
    global _gsl
    if _gsl is None:
        ctypes.CDLL("libgslcblas.so.0", mode=ctypes.RTLD_GLOBAL)
        _gsl = ctypes.CDLL("libgsl.so.27")
        _gsl.gsl_cdf_beta_Pinv.restype = ctypes.c_double
        _gsl.gsl_cdf_beta_Pinv.argtypes = [ctypes.c_double] * 3
    return _gsl.gsl_cdf_beta_Pinv(u, a, b)


def slope_fraction(rng, generator, alpha, beta):
    if generator == 2:
        return beta_pinv(rng.uniform(), alpha, beta)
    g1 = gamma_variate(rng, alpha)
    g2 = gamma_variate(rng, beta)
    return g1 / (g1 + g2)


def deg_to_rad(x):
    return x * 0.017453292519943295


def rad_to_deg(x):
    return x * 57.29577951308232


def tan_deg(x):
    r = deg_to_rad(x)
    return math.sin(r) / math.cos(r)


def atan_deg(x):
    return rad_to_deg(math.atan(x))


def fs(c, t, ru, h, g, sb, cb):
    w = (g * h) / cb
    a1 = c / w
    a2 = (cb * cb - ru) * t
    return (a2 + a1) / (sb * cb)


# Record fields, in table-file order (the slope angle is not in the file).
FIELDS = ["cmin", "cmax", "fmin", "fmax", "rumin", "rumax", "hmin", "hmax", "gmin", "gmax",
          "smin", "smax", "alpha", "beta", "lr", "mob", "dt"]


def draw_soil(rng, r):
    c = uniform_between(rng, r["cmin"], r["cmax"])
    t = uniform_between(rng, tan_deg(r["fmin"]), tan_deg(r["fmax"]))
    ru = uniform_between(rng, r["rumin"], r["rumax"])
    h = uniform_between(rng, r["hmin"], r["hmax"])
    g = uniform_between(rng, r["gmin"], r["gmax"])
    return c, t, ru, h, g


def simulate_unit(rng, r, generator, samples=100000):
    failures = 0
    for _ in range(samples):
        c, t, ru, h, g = draw_soil(rng, r)
        f = slope_fraction(rng, generator, r["alpha"], r["beta"])
        s = (r["smax"] - r["smin"]) * f + r["smin"]
        b = atan_deg(s)
        sb = math.sin(deg_to_rad(b))
        cb = math.cos(deg_to_rad(b))
        if fs(c, t, ru, h, g, sb, cb) <= 1.0:
            failures += 1
    return failures / samples


def simulate_pixel(rng, r, slope, samples):
    failures = 0
    for _ in range(samples):
        c, t, ru, h, g = draw_soil(rng, r)
        s = slope if not (slope < 0.005) else 0.005
        b = atan_deg(s)
        sb = math.sin(deg_to_rad(b))
        cb = math.cos(deg_to_rad(b))
        if fs(c, t, ru, h, g, sb, cb) <= 1.0:
            failures += 1
    return failures / samples


def yield_of(r, psi, sdrl):
    return (r["gmax"] + r["gmin"]) * ((r["hmax"] + r["hmin"]) * 10000.0 * 0.5 * psi * sdrl) \
        * 0.5 / r["dt"]


# --- files -------------------------------------------------------------------

def grid_text(ncols, nrows, x, y, size, nodata, rows):
    lines = ["ncols %d" % ncols, "nrows %d" % nrows, "xllcorner %s" % x, "yllcorner %s" % y,
             "cellsize %s" % size, "NODATA_value %d" % nodata]
    lines += [" ".join(row) for row in rows]
    return "\n".join(lines) + "\n"


def write_grid(ncols, nrows, x, y, size, nodata, cells):
    out = "Ncols  %7d\r\nNrows  %7d\r\n" % (ncols, nrows)
    out += "xllcorner  %16.7f\r\nyllcorner  %16.7f\r\n" % (x, y)
    out += "cellsize  %8.2f\r\nNODATA_value %10d\r\n" % (size, nodata)
    for row in cells:
        for col, v in enumerate(row):
            # A value that fills its whole width gets one blank before it,
            # except in the first column.
            if abs(v - float(nodata)) < 1e-6:
                number, width = "%d" % nodata, 10
            else:
                number, width = "%.6f" % v, 16
            s = number.rjust(width)
            if len(number) >= width and col > 0:
                s = " " + s
            out += s
        out += "\r\n"
    return out


def save(directory, name, text):
    with open(os.path.join(directory, name), "w", newline="") as f:
        f.write(text)


def scenario(name, level, generator, seed, samples, lus_rows, table_rows, ddn_rows=None,
             slope_rows=None, geometry=("1000.5", "2000.25", "25", -9999)):
    d = os.path.join(HERE, name)
    os.makedirs(d, exist_ok=True)
    x, y, size, nodata = geometry
    nrows = len(lus_rows)
    ncols = len(lus_rows[0])
    save(d, "lus.asc", grid_text(ncols, nrows, x, y, size, nodata, lus_rows))
    save(d, "table.csv", "\n".join(" ".join(r) for r in table_rows) + "\n")
    records = [dict(zip(FIELDS, (float(v) for v in r))) for r in table_rows]
    args = ["--level", str(level), "--generator", str(generator), "--seed", str(seed)]
    ddn = slope = None
    if ddn_rows is not None:
        save(d, "ddn.asc", grid_text(ncols, nrows, x, y, size, -9999, ddn_rows))
        ddn = [[float(v) for v in row] for row in ddn_rows]
    if slope_rows is not None:
        save(d, "slope.asc", grid_text(ncols, nrows, x, y, size, -9999, slope_rows))
        slope = [[float(v) for v in row] for row in slope_rows]
    if level == 3:
        args += ["--samples", str(samples)]
    save(d, "args.txt", " ".join(args) + "\n")

    lus = [[int(v) for v in row] for row in lus_rows]
    rng = MT19937(seed)
    log = []
    nd = float(nodata)
    psi_grid = [[nd] * ncols for _ in range(nrows)]
    if level in (1, 2):
        for u, r in enumerate(records, start=1):
            r["psi"] = simulate_unit(rng, r, generator)
            if level == 1:
                r["sdrl"] = math.exp(-r["mob"])
                r["ssy"] = yield_of(r, r["psi"], r["sdrl"])
                log.append("%4d\t\t#ms#\t\t%.6f\t\t%.6f\t\t%.3f" % (u, r["psi"], r["sdrl"], r["ssy"]))
            else:
                log.append("%4d\t\t#ms#\t\t%.6f\t\t#######\t\t#######" % (u, r["psi"]))
    else:
        log.append("Simulation Level I and II is not active .. Simulation Level III in process..")
        for i in range(nrows):
            for j in range(ncols):
                if lus[i][j] == nodata or ddn[i][j] == -9999.0 or slope[i][j] == -9999.0:
                    continue
                psi_grid[i][j] = simulate_pixel(rng, records[lus[i][j] - 1], slope[i][j], samples)

    out = {k: [[nd] * ncols for _ in range(nrows)] for k in ("psi", "sdrl", "ssy", "idl")}
    for i in range(nrows):
        for j in range(ncols):
            masked = lus[i][j] == nodata
            if level >= 2:
                masked = masked or ddn[i][j] == -9999.0
            if level >= 3:
                masked = masked or slope[i][j] == -9999.0
            if masked:
                continue
            r = records[lus[i][j] - 1]
            if level == 1:
                p, sd, sy = r["psi"], r["sdrl"], r["ssy"]
            else:
                p = r["psi"] if level == 2 else psi_grid[i][j]
                dist = ddn[i][j]
                if dist > 1000.0:
                    dist = 1000.0
                if dist <= 0.1:
                    dist = 0.1
                ratio = dist / r["lr"]
                if ratio > 20.0:
                    ratio = 20.0
                sd = math.exp(-ratio)
                sy = yield_of(r, p, sd)
                if sy < 0.01:
                    sy = 0.0
            out["psi"][i][j] = p
            out["sdrl"][i][j] = sd
            out["ssy"][i][j] = sy
            out["idl"][i][j] = p * sd
    for k in ("psi", "sdrl", "ssy", "idl"):
        save(d, k + ".grd", write_grid(ncols, nrows, float(x), float(y), float(size), nodata, out[k]))
    save(d, "log.txt", "".join(line + "\r\n" for line in log))
    print(name, "done")


TABLE = [
    # cmin cmax fmin fmax rumin rumax hmin hmax gmin gmax smin smax alpha beta lr mob dt
    "0 5 28 36 0 0.4 0.5 1.5 17 19 0.3 1.1 2 3 50 2 20".split(),
    "1 8 25 34 0.1 0.5 0.8 2.0 16 18.5 0.2 0.9 0.3 0.7 120 0.5 50".split(),
    "0.5 3 30 40 0 0.3 0.4 1.2 18 20 0.5 1.4 5.5 2.5 30 4 10".split(),
]

LUS = [
    "1 1 2 -9999".split(),
    "2 3 1 1".split(),
    "-9999 2 2 3".split(),
]

DDN = [
    "0 35.5 5000 120".split(),
    "-9999 80 700 10.25".split(),
    "50 -3 0.1 950".split(),
]

SLOPE = [
    "0.45 0.8 0 1.2".split(),
    "0.7 -9999 0.004 0.95".split(),
    "0.6 1.05 0.33 0.5".split(),
]

if __name__ == "__main__":
    scenario("level1_gen1", 1, 1, 5489, 0, LUS, TABLE)
    scenario("level2_gen1", 2, 1, 424242, 0, LUS, TABLE, ddn_rows=DDN)
    scenario("level2_gen2", 2, 2, 12345, 0, LUS, TABLE, ddn_rows=DDN)
    scenario("level3", 3, 1, 2024, 150, LUS, TABLE, ddn_rows=DDN, slope_rows=SLOPE)
