"""The plugin's handling of the talven-l process, with small stand-in
executables: finding it, refusing old versions, progress and messages, and
cancel ending the whole process group."""

import os
import signal
import stat
import time
import unittest
from unittest import mock

import support
from talvenl import runner


def script(folder, body, name="talven-l"):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
    return path


def process_gone(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as f:
            state = next(line for line in f if line.startswith("State:"))
        return "Z" in state  # ended, waiting for its parent to reap it
    except FileNotFoundError:
        return True


def wait_gone(pid, seconds=10.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process_gone(pid):
            return True
        time.sleep(0.05)
    return False


class FindAndVersionTest(unittest.TestCase):
    def test_versions(self):
        cases = [
            # what --version prints, exit code, accepted version or words of the refusal
            ("echo 'talven-l 0.2.0'", 0, (0, 2, 0)),
            ("echo 'talven-l 1.10.3'", 0, (1, 10, 3)),
            ("echo 'talven-l 0.1.9'", 0, ["too old", "0.1.9", "0.2.0"]),
            ("echo 'talven-l: The following argument was not expected: --version' >&2; exit 2", 2,
             ["too old", "--version", "0.2.0"]),
            ("echo 'gdal 3.6.2'", 0, ["too old", "--version"]),
            ("echo 'talven-l 0.2.0'; exit 3", 3, ["too old"]),
        ]
        for body, _, expected in cases:
            with self.subTest(body=body):
                folder = support.temp_folder(self)
                exe = script(folder, body + "\n")
                if isinstance(expected, tuple):
                    self.assertEqual(runner.check_version(exe), expected)
                else:
                    with self.assertRaises(runner.TalvenError) as caught:
                        runner.check_version(exe)
                    for words in expected + [exe]:
                        self.assertIn(words, str(caught.exception))

    def test_replaced_executable_is_checked_again(self):
        folder = support.temp_folder(self)
        exe = script(folder, "echo 'talven-l 0.2.0'\n")
        self.assertEqual(runner.check_version(exe), (0, 2, 0))
        os.remove(exe)
        exe = script(folder, "echo 'talven-l 0.1.0'   \n")
        with self.assertRaises(runner.TalvenError):
            runner.check_version(exe)

    def test_find(self):
        folder = support.temp_folder(self)
        exe = script(folder, "exit 0\n")
        plain = os.path.join(folder, "not-executable")
        open(plain, "w").close()
        with mock.patch.dict(os.environ, {"PATH": folder}):
            self.assertEqual(runner.find_executable(""), exe)
            self.assertEqual(runner.find_executable(folder), exe)  # a folder holding talven-l
            self.assertEqual(runner.find_executable(exe), exe)
            with self.assertRaises(runner.TalvenError) as caught:
                runner.find_executable(plain)
            self.assertIn("missing", str(caught.exception))
            self.assertIn(plain, str(caught.exception))
        nowhere = os.path.join(support.temp_folder(self), "install_prefix.txt")
        with mock.patch.dict(os.environ, {"PATH": support.temp_folder(self)}), \
                mock.patch.object(runner, "PREFIX_FILE", nowhere), \
                mock.patch.object(runner, "STANDARD_PREFIXES", ("/nonexistent/prefix",)):
            with self.assertRaises(runner.TalvenError) as caught:
                runner.find_executable("  ")
            self.assertIn("not on PATH", str(caught.exception))
            self.assertIn("/nonexistent/prefix/bin/talven-l", str(caught.exception))
            self.assertIn("Processing", str(caught.exception))

    def test_find_installed(self):
        # Not on PATH: the prefix the zip was installed with, then the usual
        # prefixes; PATH still comes first.
        recorded = support.temp_folder(self)
        usual = support.temp_folder(self)
        on_path = support.temp_folder(self)
        for prefix in (recorded, usual):
            os.makedirs(os.path.join(prefix, "bin"))
        at_recorded = script(os.path.join(recorded, "bin"), "exit 0\n")
        at_usual = script(os.path.join(usual, "bin"), "exit 0\n")
        prefix_file = os.path.join(support.temp_folder(self), "install_prefix.txt")
        with open(prefix_file, "w", encoding="utf-8") as f:
            f.write(recorded + "\n")
        empty = support.temp_folder(self)
        cases = [
            # PATH, prefix file, usual prefixes, the executable found
            (empty, prefix_file, (usual,), at_recorded),
            (empty, prefix_file + ".absent", (usual,), at_usual),
            (empty, prefix_file, (), at_recorded),
            (on_path, prefix_file, (usual,), script(on_path, "exit 0\n")),
        ]
        for path, file, prefixes, expected in cases:
            with self.subTest(path=path, file=file, prefixes=prefixes), \
                    mock.patch.dict(os.environ, {"PATH": path}), \
                    mock.patch.object(runner, "PREFIX_FILE", file), \
                    mock.patch.object(runner, "STANDARD_PREFIXES", prefixes):
                self.assertEqual(runner.find_executable(""), expected)
        # A prefix whose bin/talven-l is not executable is passed over.
        os.chmod(at_recorded, 0o644)
        with mock.patch.dict(os.environ, {"PATH": empty}), \
                mock.patch.object(runner, "PREFIX_FILE", prefix_file), \
                mock.patch.object(runner, "STANDARD_PREFIXES", (usual,)):
            self.assertEqual(runner.find_executable(""), at_usual)


class RunTest(unittest.TestCase):
    def test_progress_messages_and_error(self):
        folder = support.temp_folder(self)
        exe = script(folder, r"""
echo 'PROGRESS 0' >&2
echo 'unit 1 done'
echo 'PROGRESS 50' >&2
printf 'talven-l: warning: unit 7 has no cells\r\n' >&2
echo 'PROGRESS 100' >&2
echo 'talven-l: error: /data/lus.asc: line 9: not a number' >&2
exit 1
""")
        progress, out, err = [], [], []
        result = runner.run([exe], on_progress=progress.append, on_stdout=out.append,
                            on_stderr=err.append)
        self.assertEqual(progress, [0, 50, 100])
        self.assertEqual(out, ["unit 1 done"])
        self.assertEqual(err, ["talven-l: warning: unit 7 has no cells",
                               "talven-l: error: /data/lus.asc: line 9: not a number"])
        self.assertEqual(result.returncode, 1)
        self.assertFalse(result.canceled)
        self.assertEqual(result.error_message(), "/data/lus.asc: line 9: not a number")

    def test_error_message_without_error_line(self):
        folder = support.temp_folder(self)
        cases = [("echo 'talven-l: bad option --x' >&2; exit 2", "talven-l: bad option --x"),
                 ("exit 4", "exit code 4"),
                 ("kill -9 $$", "signal 9")]
        for body, expected in cases:
            with self.subTest(body=body):
                result = runner.run([script(folder, body + "\n")])
                self.assertIn(expected, result.error_message())

    def test_cancel_ends_the_process_group(self):
        folder = support.temp_folder(self)
        pids = os.path.join(folder, "pids")
        exe = script(folder, f"""
sleep 60 &
echo $$ $! > {pids}
echo 'PROGRESS 1' >&2
sleep 60
""")
        started = time.monotonic()
        seen = []
        result = runner.run([exe], on_progress=seen.append, is_canceled=lambda: bool(seen))
        self.assertTrue(result.canceled)
        self.assertLess(time.monotonic() - started, 30)
        self.assertEqual(result.returncode, -signal.SIGTERM)
        with open(pids, encoding="ascii") as f:
            for pid in f.read().split():
                self.assertTrue(wait_gone(int(pid)), f"process {pid} still runs")

    def test_cancel_kills_what_ignores_terminate(self):
        folder = support.temp_folder(self)
        exe = script(folder, """
trap '' TERM
echo 'PROGRESS 5' >&2
i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
""")
        seen = []
        result = runner.run([exe], on_progress=seen.append, is_canceled=lambda: bool(seen),
                            grace_seconds=0.5)
        self.assertTrue(result.canceled)
        self.assertEqual(result.returncode, -signal.SIGKILL)


if __name__ == "__main__":
    unittest.main()
