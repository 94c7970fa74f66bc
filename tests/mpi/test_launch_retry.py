#!/usr/bin/env python3
"""compare_runs.py retries a launch only when mpirun failed before the
program started; a failure of the program is never retried."""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare_runs  # noqa: E402


def result(code, out, err):
    return subprocess.CompletedProcess([], code, out, err)


class LaunchFailed(unittest.TestCase):
    def test_table(self):
        banner = "-" * 74 + "\n"
        cases = [
            # Open MPI could not start the job: retried.
            (1, "", banner + "ORTE was unable to reliably start one or more daemons.\n", True),
            (1, "", "[host:1234] opal_libevent: could not start progress thread: "
                    "Resource temporarily unavailable\n", True),
            (1, "", banner + "It looks like orte_init failed for some reason\n", True),
            (1, "", "pthread_create: Resource temporarily unavailable\n", True),
            # The program ran: never retried.
            (1, "", "talven-l-mpi: error: lus.asc: cannot open the file\n", False),
            (1, "", "talven-l-mpi: rank 0: Resource temporarily unavailable\n", False),
            (139, "", banner + "mpirun noticed that process rank 0 with PID 7 on node h "
                      "exited on signal 11 (Segmentation fault).\n", False),
            (1, "", "Primary job  terminated normally, but 1 process returned\n"
                    "a non-zero exit code. Per user-direction, the job has been aborted.\n"
                    "could not start\n", False),
            (1, "   1\t\t  3\t\t0.5\n", "could not start progress thread\n", False),
            (1, "", "something else\n", False),
            (0, "", "could not start progress thread\n", False),
        ]
        for code, out, err, expected in cases:
            with self.subTest(err=err):
                self.assertEqual(compare_runs.launch_failed(result(code, out, err)), expected)


class Retry(unittest.TestCase):
    def fake_mpirun(self, work, failures, program_fails=False):
        # Fails at launch the first `failures` times, then runs (and the
        # program fails when asked to).
        path = os.path.join(work, "mpirun")
        count = os.path.join(work, "count")
        with open(path, "w") as f:
            f.write(f"""#!/bin/sh
n=$(cat '{count}' 2>/dev/null || echo 0); echo $((n + 1)) > '{count}'
if [ "$n" -lt {failures} ]; then
  echo "could not start progress thread: Resource temporarily unavailable" >&2; exit 1
fi
{"echo 'talven-l-mpi: error: a failure of the program' >&2; exit 1" if program_fails else "echo ran; exit 0"}
""")
        os.chmod(path, os.stat(path).st_mode | stat.S_IEXEC)
        return path, count

    def run_split(self, failures, program_fails=False):
        with tempfile.TemporaryDirectory() as work:
            mpirun, count = self.fake_mpirun(work, failures, program_fails)
            opts = type("Opts", (), {"mpirun": mpirun, "mpi": "talven-l-mpi", "np": 2})()
            runner = compare_runs.Runner(opts)
            r = runner.split([], os.path.join(work, "out"), os.path.join(work, "log"))
            with open(count) as f:
                return r, runner.retried, int(f.read())

    def test_one_failed_launch_is_retried(self):
        r, retried, launches = self.run_split(1)
        self.assertEqual((r.returncode, retried, launches), (0, 1, 2))

    def test_only_once(self):
        r, retried, launches = self.run_split(2)
        self.assertEqual((r.returncode, retried, launches), (1, 1, 2))

    def test_a_failing_program_is_not_retried(self):
        r, retried, launches = self.run_split(0, program_fails=True)
        self.assertEqual((r.returncode, retried, launches), (1, 0, 1))


if __name__ == "__main__":
    unittest.main()
