"""Finding, checking and running the talven-l executable.

Nothing here imports QGIS: the process handling (progress lines, messages,
cancel) is the same whether the caller is a Processing algorithm or a test.
"""

import os
import queue
import re
import shutil
import signal
import subprocess
import threading

EXECUTABLE_NAME = "talven-l"
MINIMUM_VERSION = (0, 2, 0)

# Where the path of the executable is kept in the QGIS settings (the
# Processing options store "Processing/Configuration/<name>").
SETTING_NAME = "TALVENL_EXECUTABLE"

_PROGRESS = re.compile(r"PROGRESS (\d{1,3})")
_VERSION = re.compile(r"talven-l (\d+)\.(\d+)\.(\d+)")
_ERROR_PREFIX = "talven-l: error: "
_WARNING_PREFIX = "talven-l: warning: "


class TalvenError(Exception):
    """A problem the user has to fix: no executable, a too old one, or a
    failed command (the message is the command's own)."""


def version_text(version):
    return ".".join(str(v) for v in version)


# Where an install puts talven-l (PREFIX/bin), tried after PATH, since QGIS
# started from a desktop menu may see a shorter PATH than a shell: first the
# prefix the plugin's zip was installed with (install_prefix.txt, written by
# `cmake --install`; absent in the source folder), then the usual ones.
PREFIX_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "install_prefix.txt")
STANDARD_PREFIXES = ("/usr/local", "/usr", "/opt/talven-l")


def install_prefixes():
    """The prefixes whose bin/ may hold an installed talven-l, in order."""
    prefixes = []
    try:
        with open(PREFIX_FILE, encoding="utf-8") as f:
            recorded = f.read().strip()
        if recorded:
            prefixes.append(recorded)
    except (OSError, UnicodeDecodeError):
        pass
    for prefix in STANDARD_PREFIXES:
        if prefix not in prefixes:
            prefixes.append(prefix)
    return prefixes


def find_executable(configured=""):
    """The talven-l to run: the configured path when one is set (a file, or a
    folder holding talven-l), else the first talven-l on PATH, else the one
    in bin/ of an install prefix (install_prefixes())."""
    configured = (configured or "").strip()
    if configured:
        path = os.path.expanduser(configured)
        if os.path.isdir(path):
            path = os.path.join(path, EXECUTABLE_NAME)
        if not os.path.isfile(path) or not os.access(path, os.X_OK):
            raise TalvenError(
                f"talven-l is missing: '{path}', the path set in the Processing options "
                "(Settings > Options > Processing > Providers > TALVEN-L), is not an "
                "executable file")
        return os.path.abspath(path)
    found = shutil.which(EXECUTABLE_NAME)
    if found is not None:
        return os.path.abspath(found)
    places = [os.path.join(prefix, "bin", EXECUTABLE_NAME) for prefix in install_prefixes()]
    for path in places:
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return os.path.abspath(path)
    raise TalvenError(
        "talven-l is missing: it is not on PATH, nor at " + ", ".join(places) + ". Install "
        f"talven-l {version_text(MINIMUM_VERSION)} or newer, or set the path of the executable "
        "in Settings > Options > Processing > Providers > TALVEN-L")


_checked = {}
_checked_lock = threading.Lock()


def check_version(executable):
    """The version of the executable as a tuple; raises TalvenError when it
    does not answer --version like talven-l or is older than the minimum.
    The answer is remembered for the file as long as it is not replaced."""
    try:
        st = os.stat(executable)
    except OSError as e:
        raise TalvenError(f"talven-l is missing: '{executable}': {e.strerror}") from e
    key = (executable, st.st_mtime_ns, st.st_size, st.st_ino)
    with _checked_lock:
        if key in _checked:
            return _checked[key]
    try:
        proc = subprocess.run([executable, "--version"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
    except (OSError, subprocess.SubprocessError) as e:
        raise TalvenError(f"'{executable} --version' could not be run: {e}") from e
    out = proc.stdout.decode("utf-8", "replace").strip()
    match = _VERSION.fullmatch(out) if proc.returncode == 0 else None
    if match is None:
        raise TalvenError(
            f"talven-l at '{executable}' is too old: it does not answer 'talven-l --version' "
            f"(exit {proc.returncode}); the plugin needs talven-l "
            f"{version_text(MINIMUM_VERSION)} or newer")
    version = tuple(int(g) for g in match.groups())
    if version < MINIMUM_VERSION:
        raise TalvenError(
            f"talven-l at '{executable}' is too old: version {version_text(version)}; the plugin "
            f"needs talven-l {version_text(MINIMUM_VERSION)} or newer")
    with _checked_lock:
        _checked[key] = version
    return version


class Result:
    """What a finished (or stopped) command left: exit code, its lines and
    whether it was cancelled."""

    def __init__(self, returncode, stdout_lines, stderr_lines, canceled):
        self.returncode = returncode
        self.stdout_lines = stdout_lines
        self.stderr_lines = stderr_lines
        self.canceled = canceled

    def error_message(self):
        """The command's own error message: its 'talven-l: error:' lines,
        else the last lines it wrote on stderr."""
        errors = [line[len(_ERROR_PREFIX):] for line in self.stderr_lines
                  if line.startswith(_ERROR_PREFIX)]
        if errors:
            return "\n".join(errors)
        tail = [line for line in self.stderr_lines if line.strip()][-5:]
        if tail:
            return "\n".join(tail)
        if self.returncode < 0:
            return f"talven-l was ended by signal {-self.returncode}"
        return f"talven-l ended with exit code {self.returncode}"


def _read_lines(stream, name, sink):
    # Lines may end in LF or CR LF; undecodable bytes are kept visible.
    for raw in iter(stream.readline, b""):
        sink.put((name, raw.decode("utf-8", "replace").rstrip("\r\n")))
    stream.close()
    sink.put((name, None))


def _stop_group(proc, grace_seconds):
    # The child leads its own process group: end the whole group, politely
    # first, then for good.
    for sig, wait in ((signal.SIGTERM, grace_seconds), (signal.SIGKILL, None)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            return
        try:
            proc.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue


def run(args, on_progress=None, on_stdout=None, on_stderr=None, is_canceled=None,
        poll_seconds=0.1, grace_seconds=5.0, cwd=None):
    """Runs args (executable first, no shell) in a new process group.

    'PROGRESS <p>' lines on stderr go to on_progress(p); other stderr lines to
    on_stderr(line); stdout lines to on_stdout(line). All callbacks are called
    on the calling thread. When is_canceled() turns true the process group is
    terminated, then killed after grace_seconds; the Result says canceled."""
    lines = queue.Queue()
    proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True, cwd=cwd)
    readers = [threading.Thread(target=_read_lines, args=(proc.stdout, "out", lines), daemon=True),
               threading.Thread(target=_read_lines, args=(proc.stderr, "err", lines), daemon=True)]
    for reader in readers:
        reader.start()
    out_lines, err_lines = [], []
    open_streams = 2
    canceled = False
    try:
        while open_streams > 0:
            if is_canceled is not None and is_canceled():
                canceled = True
                _stop_group(proc, grace_seconds)
                break
            try:
                name, line = lines.get(timeout=poll_seconds)
            except queue.Empty:
                continue
            if line is None:
                open_streams -= 1
                continue
            if name == "out":
                out_lines.append(line)
                if on_stdout is not None:
                    on_stdout(line)
                continue
            match = _PROGRESS.fullmatch(line.strip())
            if match is not None:
                if on_progress is not None:
                    on_progress(min(100, int(match.group(1))))
                continue
            err_lines.append(line)
            if on_stderr is not None:
                on_stderr(line)
        if not canceled:
            # Both streams are closed; the process may still be exiting.
            while True:
                try:
                    proc.wait(timeout=poll_seconds)
                    break
                except subprocess.TimeoutExpired:
                    if is_canceled is not None and is_canceled():
                        canceled = True
                        _stop_group(proc, grace_seconds)
                        break
    except BaseException:
        _stop_group(proc, grace_seconds)
        raise
    finally:
        for reader in readers:
            reader.join(timeout=grace_seconds)
    # Lines already read before a cancel are still worth reporting.
    while True:
        try:
            name, line = lines.get_nowait()
        except queue.Empty:
            break
        if line is None:
            continue
        if name == "out":
            out_lines.append(line)
        elif _PROGRESS.fullmatch(line.strip()) is None:
            err_lines.append(line)
    return Result(proc.returncode, out_lines, err_lines, canceled)


def is_warning(line):
    return line.startswith(_WARNING_PREFIX)


def is_error(line):
    return line.startswith(_ERROR_PREFIX)


def option(name, value):
    """One option with its value as a single argument ('--lus=PATH'), so a
    value starting with '-' is never read as an option."""
    return f"{name}={value}"
