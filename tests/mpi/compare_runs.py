#!/usr/bin/env python3
"""talven-l-mpi run against talven-l run: the same files, log and failures.

Runs each case once with `talven-l run` and once with
`mpirun -np N talven-l-mpi run`, with the same options, and compares what
they leave behind. Usage:
  compare_runs.py --talven BIN --mpi BIN --mpirun MPIRUN --np N --source DIR
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mask_ms(text):
    # The milliseconds of a land unit's log line differ from run to run.
    return re.sub(r"(?m)^(\s*\d+\t\t)\s*\d+(\t\t)", r"\1#\2", text)


def manifest_lines(text):
    # Everything but the program, the process count, the threads and times.
    keep = []
    for line in text.splitlines():
        if line.startswith(("start:", "end:", "processes:", "threads:")):
            continue
        if line.startswith("command:"):
            line = re.sub(r"^command: talven-l(-mpi)? ", "command: ", line)
            line = re.sub(r"--out-dir \S+", "--out-dir OUT", line)
            line = re.sub(r"--log \S+", "--log LOG", line)
            line = re.sub(r"--threads \S+", "--threads N", line)
        keep.append(line)
    return keep


# Open MPI's own words when it could not start the job: its runtime, its
# daemons or its threads failed before any process of ours ran.
LAUNCH_FAILURE = re.compile(
    r"ORTE was unable|orte_init failed|opal_init failed|ompi_mpi_init|MPI_INIT failed|"
    r"PMIX ERROR|PRTE|unable to (start|launch)|failed to start|could not start|"
    r"progress thread|pthread_create|Resource temporarily unavailable|daemon .*failed")
# Open MPI's words when a process of ours did run and then failed.
PROGRAM_RAN = re.compile(
    r"noticed that process rank|exited on signal|terminated with signal|"
    r"returned\s+a non-zero exit code|talven-l-mpi")


def launch_failed(result):
    """True when mpirun failed before the program started: a failure of the
    machine (e.g. on a loaded one), not of the program."""
    return (result.returncode != 0 and not result.stdout.strip()
            and LAUNCH_FAILURE.search(result.stderr) is not None
            and PROGRAM_RAN.search(result.stderr) is None)


class Runner:
    def __init__(self, opts):
        self.opts = opts
        self.retried = 0

    def launch(self, cmd, env):
        """Runs an mpirun command line; a launch that fails before the
        program starts is tried once more, and said."""
        result = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if launch_failed(result):
            self.retried += 1
            print("RETRY: mpirun failed before talven-l-mpi started; trying once more:\n"
                  + result.stderr.strip(), file=sys.stderr)
            result = subprocess.run(cmd, capture_output=True, text=True, env=env)
        return result

    def serial(self, args, out_dir, log):
        cmd = [self.opts.talven, "run"] + args + ["--out-dir", out_dir, "--log", log, "--threads", "1"]
        return subprocess.run(cmd, capture_output=True, text=True)

    def split(self, args, out_dir, log, threads=2, env=None):
        env = env or {}
        cmd = [self.opts.mpirun, "--allow-run-as-root", "--oversubscribe", "-np", str(self.opts.np)]
        for name in env:
            cmd += ["-x", name]
        cmd += [self.opts.mpi, "run"] + args + ["--out-dir", out_dir, "--log", log,
                                                "--threads", str(threads)]
        return self.launch(cmd, {**os.environ, **env})


def grid_text(path):
    # A GeoTIFF's values as ESRI ASCII text, through GDAL's own tools.
    out = path + ".asc"
    subprocess.run(["gdal_translate", "-q", "-of", "AAIGrid", path, out], check=True)
    return read(out)


def same_run(runner, name, args, work, fmt="asc", golden=None, uncertainty=True, env=None,
             wetness=False):
    a, b = os.path.join(work, name + "-serial"), os.path.join(work, name + "-mpi")
    if uncertainty:
        args = args + ["--uncertainty"]
    if fmt == "gtiff":
        args = args + ["--format", "gtiff"]
    ra = runner.serial(args, a, a + ".log")
    rb = runner.split(args, b, b + ".log", env=env)
    check(ra.returncode == 0, f"{name}: talven-l run failed: {ra.stderr}")
    check(rb.returncode == 0, f"{name}: talven-l-mpi run failed: {rb.stderr}")
    if ra.returncode or rb.returncode:
        return
    check(sorted(os.listdir(a)) == sorted(os.listdir(b)),
          f"{name}: files {sorted(os.listdir(a))} against {sorted(os.listdir(b))}")
    ext = ".tif" if fmt == "gtiff" else ".grd"
    grids = ["psi", "sdrl", "ssy", "idl"] + (["psi_se"] if uncertainty else []) + \
        (["wetness"] if wetness else [])
    for g in grids:
        pa, pb = os.path.join(a, g + ext), os.path.join(b, g + ext)
        if fmt == "gtiff":
            check(grid_text(pa) == grid_text(pb), f"{name}: {g}{ext} values differ")
        else:
            check(read(pa) == read(pb), f"{name}: {g}{ext} bytes differ")
            if golden and g != "psi_se":
                check(read(pb) == read(os.path.join(golden, g + ".grd")),
                      f"{name}: {g}.grd differs from the golden file")
    check(read(os.path.join(a, "summary.csv")) == read(os.path.join(b, "summary.csv")),
          f"{name}: summary.csv differs")
    check(mask_ms(read(a + ".log").decode()) == mask_ms(read(b + ".log").decode()),
          f"{name}: logs differ")
    check(mask_ms(ra.stdout) == mask_ms(rb.stdout), f"{name}: printed lines differ:\n{ra.stdout}\n--\n{rb.stdout}")
    ma = manifest_lines(read(os.path.join(a, "run-manifest.txt")).decode())
    mb_text = read(os.path.join(b, "run-manifest.txt")).decode()
    check(ma == manifest_lines(mb_text), f"{name}: manifests differ:\n{ma}\n{mb_text}")
    check(f"processes: {runner.opts.np}\n" in mb_text, f"{name}: no process count in the manifest")


def same_failure(runner, name, args, work, env=None):
    a, b = os.path.join(work, name + "-serial"), os.path.join(work, name + "-mpi")
    before = {}
    for d in (a, b):
        os.makedirs(d)
        for f in ("psi.grd", "summary.csv"):
            with open(os.path.join(d, f), "w") as h:
                h.write("kept\n")
    ra = runner.serial(args, a, a + ".log")
    rb = runner.split(args, b, b + ".log", env=env)
    check(ra.returncode != 0, f"{name}: talven-l run did not fail")
    check(rb.returncode == ra.returncode,
          f"{name}: exit code {rb.returncode}, talven-l run {ra.returncode}: {rb.stderr}")
    ea = re.findall(r"(?m)^talven-l: error: (.*)$", ra.stderr)
    eb = re.findall(r"(?m)^talven-l-mpi: error: (.*)$", rb.stderr)
    check(len(ea) == 1 and ea == eb, f"{name}: messages {ea} against {eb}")
    check(mask_ms(ra.stdout) == mask_ms(rb.stdout), f"{name}: printed lines differ:\n{ra.stdout}\n--\n{rb.stdout}")
    check(sorted(os.listdir(b)) == ["psi.grd", "summary.csv"],
          f"{name}: the output folder holds {sorted(os.listdir(b))}")
    for f in ("psi.grd", "summary.csv"):
        check(read(os.path.join(b, f)) == b"kept\n", f"{name}: {f} was replaced")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def grid(path, rows, nodata=-9999, fmt="{}"):
    lines = [f"ncols {len(rows[0])}", f"nrows {len(rows)}", "xllcorner 500", "yllcorner 700",
             "cellsize 20", f"NODATA_value {nodata}"]
    lines += [" ".join(fmt.format(v) for v in r) for r in rows]
    write(path, "\n".join(lines) + "\n")


def main():
    p = argparse.ArgumentParser()
    for o in ("--talven", "--mpi", "--mpirun", "--source"):
        p.add_argument(o, required=True)
    p.add_argument("--np", type=int, required=True)
    opts = p.parse_args()
    runner = Runner(opts)
    work = tempfile.mkdtemp(prefix="talven-mpi-")
    try:
        golden_root = os.path.join(opts.source, "tests/engine/golden")
        table = read(os.path.join(golden_root, "level3/table.csv")).decode()

        # The golden scenarios.
        for name in ("level1_gen1", "level2_gen1", "level2_gen2", "level3"):
            g = os.path.join(golden_root, name)
            args = read(os.path.join(g, "args.txt")).decode().split()
            args += ["--lus", os.path.join(g, "lus.asc"), "--table", os.path.join(g, "table.csv")]
            for role in ("ddn", "slope"):
                if os.path.exists(os.path.join(g, role + ".asc")):
                    args += ["--" + role, os.path.join(g, role + ".asc")]
            same_run(runner, name, args, work, golden=g)

        # A level-III map whose first rows are all no-data (the split must
        # balance on pixels, not rows), with units in bands.
        nrows, ncols = 41, 23
        lus = [[-9999 if r < 12 or (c * 7 + r) % 11 == 0 else 1 + (r * 3 // nrows + c) % 2
                for c in range(ncols)] for r in range(nrows)]
        lus[nrows - 1] = [3] * ncols
        grid(os.path.join(work, "lus.asc"), lus)
        grid(os.path.join(work, "ddn.asc"),
             [[-9999 if (r + c) % 13 == 0 else 5 + 37.5 * ((r * c) % 17) for c in range(ncols)]
              for r in range(nrows)], fmt="{:.3f}")
        grid(os.path.join(work, "slope.asc"),
             [[-9999 if (r * c) % 19 == 7 else 0.05 + 0.04 * ((r + 2 * c) % 23) for c in range(ncols)]
              for r in range(nrows)], fmt="{:.4f}")
        write(os.path.join(work, "table.csv"), table)
        base = ["--lus", os.path.join(work, "lus.asc"), "--table", os.path.join(work, "table.csv"),
                "--ddn", os.path.join(work, "ddn.asc"), "--slope", os.path.join(work, "slope.asc")]
        level3 = ["--level", "3", "--samples", "20", "--seed", "77"] + base
        same_run(runner, "level3-bands", level3, work)
        same_run(runner, "level3-gtiff", level3, work, fmt="gtiff")
        # The same map with the no-data code 0, a PSI value: the outputs take
        # -9999, so the results are those of the map above.
        grid(os.path.join(work, "lus0.asc"), [[0 if v == -9999 else v for v in row] for row in lus],
             nodata=0)
        zero = [os.path.join(work, "lus0.asc") if a == os.path.join(work, "lus.asc") else a
                for a in level3]
        same_run(runner, "level3-code0", zero, work)
        same_run(runner, "level3-code0-gtiff", zero, work, fmt="gtiff")
        for name in ("level3-code0-mpi", "level3-code0-serial"):
            for f in ("summary.csv", "psi.grd", "psi_se.grd"):
                check(read(os.path.join(work, name, f)) ==
                      read(os.path.join(work, "level3-bands-serial", f)),
                      f"{name}: {f} differs from the run of the map with the code -9999")
        # Rows beyond a process's bound in memory wait in spill files beside
        # the outputs (a few bands held, the rest spilled): the same results,
        # nothing left behind.
        held = {"TALVEN_MPI_HELD_BYTES": "10000"}
        for fmt in ("asc", "gtiff"):
            same_run(runner, f"level3-spilled-{fmt}", level3 + ["--band-rows", "3"], work, fmt=fmt,
                     env=held)
        for level, gen in (("1", "2"), ("2", "2"), ("2", "1")):
            same_run(runner, f"level{level}-gen{gen}-map", ["--level", level, "--generator", gen] + base,
                     work, uncertainty=False)
        # ESRI ASCII runs in rounds of one piece of rows per process (one
        # round on maps this small unless asked): many rounds (nine: the
        # last four light, with empty pieces), with bands inside pieces,
        # with spilled rows, at level II.
        rounds = {"TALVEN_MPI_ROUNDS": "5"}
        same_run(runner, "level3-rounds", level3, work, env={"TALVEN_MPI_ROUNDS": "9"})
        same_run(runner, "level3-rounds-bands", level3 + ["--band-rows", "3"], work, env=rounds)
        same_run(runner, "level3-rounds-spilled", level3 + ["--band-rows", "2"], work,
                 env={**rounds, **held})
        same_run(runner, "level2-rounds", ["--level", "2", "--generator", "2"] + base, work,
                 uncertainty=False, env=rounds)

        # The same maps as tiled GeoTIFF: each process reads its own windows.
        tiff = []
        for a in level3:
            if a.endswith(".asc"):
                t = a[:-4] + "-tiled.tif"
                subprocess.run(["gdal_translate", "-q", "-of", "GTiff", "-co", "TILED=YES",
                                "-co", "BLOCKXSIZE=16", "-co", "BLOCKYSIZE=16", a, t], check=True)
                a = t
            tiff.append(a)
        same_run(runner, "level3-tiff-inputs", tiff, work)

        # A hydrology run: the area map (no-data cells among them) and the
        # transmissivity of every unit; wetness.grd as well.
        grid(os.path.join(work, "area.asc"),
             [[-9999 if (r * 5 + c) % 29 == 3 else 625.0 * (1 + (r * c + c) % 40) for c in range(ncols)]
              for r in range(nrows)], fmt="{:.1f}")
        write(os.path.join(work, "hydrology.csv"),
              "unit,transmissivity_min,transmissivity_max\n1,0.5,4\n2,2,2\n3,1,30\n")
        wet = level3 + ["--area", os.path.join(work, "area.asc"),
                        "--hydrology", os.path.join(work, "hydrology.csv"), "--recharge", "40"]
        same_run(runner, "hydrology", wet, work, wetness=True)
        same_run(runner, "hydrology-gtiff", wet, work, fmt="gtiff", wetness=True)
        same_run(runner, "hydrology-rounds-spilled", wet + ["--band-rows", "2"], work,
                 env={"TALVEN_MPI_ROUNDS": "5", **held}, wetness=True)

        # Progress lines: rank 0 shows all processes' rows, up to 100.
        progress = runner.split(level3 + ["--progress-lines", "--quiet"],
                                os.path.join(work, "progress"), os.path.join(work, "progress.log"))
        percents = [int(x) for x in re.findall(r"(?m)^PROGRESS (\d+)$", progress.stderr)]
        check(progress.returncode == 0 and percents and percents[-1] == 100 and
              percents == sorted(percents), f"progress lines {percents}: {progress.stderr}")

        # More processes than rows.
        for rows in (1, 2):
            d = os.path.join(work, f"rows{rows}")
            os.makedirs(d)
            grid(os.path.join(d, "lus.asc"), [[1, 2, 3, 2, 1][: 5 - r] + [-9999] * r for r in range(rows)])
            grid(os.path.join(d, "ddn.asc"), [[40.0 + 10 * c for c in range(5)] for _ in range(rows)])
            grid(os.path.join(d, "slope.asc"), [[0.2 + 0.1 * c for c in range(5)] for _ in range(rows)])
            small = ["--level", "3", "--samples", "10", "--lus", os.path.join(d, "lus.asc"),
                     "--table", os.path.join(work, "table.csv"), "--ddn", os.path.join(d, "ddn.asc"),
                     "--slope", os.path.join(d, "slope.asc")]
            same_run(runner, f"rows{rows}", small, d)

        # Failures: the message of talven-l run, nothing written.
        def spoilt_table(path, unit, columns):
            rows = [r.split() for r in table.strip().splitlines()]
            for col, value in columns.items():
                rows[unit - 1][col] = value
            write(path, "\n".join(" ".join(r) for r in rows) + "\n")

        overflow = {6: "1e200", 7: "1e200", 8: "1e200", 9: "1e200"}
        spoilt_table(os.path.join(work, "overflow3.csv"), 3, overflow)
        spoilt_table(os.path.join(work, "overflow1.csv"), 1, overflow)
        spoilt_table(os.path.join(work, "mobility3.csv"), 3, {15: "-1000"})
        with_table = lambda t: [a if a != os.path.join(work, "table.csv") else os.path.join(work, t)
                                for a in level3]
        same_failure(runner, "pixel-overflow-unit3", with_table("overflow3.csv"), work)
        same_failure(runner, "pixel-overflow-unit1", with_table("overflow1.csv"), work)
        # In rounds the first failing pixel in row order may be a later
        # process's: the map's first twelve rows are no-data.
        same_failure(runner, "rounds-overflow-unit1", with_table("overflow1.csv"), work, env=rounds)
        # A hydrology run whose area map holds a negative area, and one whose
        # hydrology file lacks a unit in use.
        grid(os.path.join(work, "bad-area.asc"),
             [[-5.0 if (r, c) == (30, 4) else 100.0 for c in range(ncols)] for r in range(nrows)],
             fmt="{:.1f}")
        write(os.path.join(work, "no-unit-3.csv"),
              "unit,transmissivity_min,transmissivity_max\n1,0.5,4\n2,2,2\n")
        same_failure(runner, "hydrology-negative-area",
                     [a if a != os.path.join(work, "area.asc") else os.path.join(work, "bad-area.asc")
                      for a in wet], work, env=rounds)
        same_failure(runner, "hydrology-missing-unit",
                     [a if a != os.path.join(work, "hydrology.csv") else os.path.join(work, "no-unit-3.csv")
                      for a in wet], work)
        same_failure(runner, "level1-gen2-unit3", ["--level", "1", "--generator", "2"] +
                     [a if a != os.path.join(work, "table.csv") else os.path.join(work, "mobility3.csv")
                      for a in base], work)
        same_failure(runner, "level1-gen1-unit3", ["--level", "1", "--generator", "1"] +
                     [a if a != os.path.join(work, "table.csv") else os.path.join(work, "mobility3.csv")
                      for a in base], work)
        # A bad code and a bad cell in the last rows of the map.
        bad = [list(r) for r in lus]
        bad[nrows - 2][4] = 9
        grid(os.path.join(work, "badcode.asc"), bad)
        same_failure(runner, "bad-code", [a if a != os.path.join(work, "lus.asc")
                                          else os.path.join(work, "badcode.asc") for a in level3], work)
        text = read(os.path.join(work, "slope.asc")).decode().splitlines()
        cells = text[6 + nrows - 3].split()
        cells[5] = "0.1x"
        text[6 + nrows - 3] = " ".join(cells)
        write(os.path.join(work, "badcell.asc"), "\n".join(text) + "\n")
        for name, env in (("bad-cell", None), ("rounds-bad-cell", rounds)):
            same_failure(runner, name, [a if a != os.path.join(work, "slope.asc")
                                        else os.path.join(work, "badcell.asc") for a in level3],
                         work, env=env)
    finally:
        if not os.environ.get("KEEP"): shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failure(s) with {opts.np} process(es)", file=sys.stderr)
        return 1
    retried = f" ({runner.retried} launch(es) retried)" if runner.retried else ""
    print(f"talven-l-mpi with {opts.np} process(es): the same files as talven-l run{retried}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
