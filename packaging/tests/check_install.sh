#!/usr/bin/env bash
# cmake --install --strip into a DESTDIR under the prefix /opt/talven-l:
# every file of the install in place and no other, nothing naming the source
# or build folder (--strip: the debugging sections of a RelWithDebInfo build
# name the sources, as they should for a debugger), the installed program runs and reports the project's version, and
# the QGIS plugin's zip carries the version and the prefix.
#   check_install.sh BUILD_DIR SOURCE_DIR VERSION GUI(0|1) MPI(0|1)
set -euo pipefail
build="$(cd "$1" && pwd)" source="$(cd "$2" && pwd)" version="$3" gui="$4" mpi="$5"
. "$(dirname "$0")/expected_files.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix=/opt/talven-l
fail=0

DESTDIR="$work/root" cmake --install "$build" --prefix "$prefix" --strip >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    echo "FAIL: cmake --install into DESTDIR=$work/root with --prefix $prefix --strip failed"
    exit 1
}
if [ -e "$work/root/usr/local" ] || [ -e "$work/root/usr" ]; then
    echo "FAIL: something was installed outside the prefix $prefix:"
    find "$work/root" -path "$work/root$prefix" -prune -o -print | head
    fail=1
fi

expected_files "$prefix" "$version" "$gui" "$mpi" >"$work/expected"
files_under "$work/root" >"$work/actual"
if ! diff -u "$work/expected" "$work/actual"; then
    echo "FAIL: the files installed differ from the expected list (- expected, + installed)"
    fail=1
fi

refs="$(references_to "$work/root" "$source" "$build")"
if [ -n "$refs" ]; then
    echo "FAIL: installed files name the source ($source) or build ($build) folder:"
    echo "$refs"
    fail=1
fi

out="$("$work/root$prefix/bin/talven-l" --version)"
if [ "$out" != "talven-l $version" ]; then
    echo "FAIL: the installed talven-l --version printed '$out', not 'talven-l $version'"
    fail=1
fi

# The plugin's zip: the project's version, and the prefix it was installed
# under (not the one configured).
zip="$work/root$prefix/share/talven-l/qgis/talvenl-$version.zip"
python3 - "$zip" "$version" "$prefix" <<'PY' || fail=1
import sys, zipfile
zip_path, version, prefix = sys.argv[1:]
with zipfile.ZipFile(zip_path) as z:
    names = z.namelist()
    bad = [n for n in names if not n.startswith("talvenl/") or n.endswith((".pyc", ".pyo"))]
    meta = z.read("talvenl/metadata.txt").decode()
    recorded = z.read("talvenl/install_prefix.txt").decode().strip()
problems = []
if bad:
    problems.append(f"members outside talvenl/ or compiled: {bad}")
for needed in ("talvenl/__init__.py", "talvenl/runner.py", "talvenl/provider.py"):
    if needed not in names:
        problems.append(f"{needed} is missing")
if f"\nversion={version}\n" not in meta:
    problems.append(f"metadata.txt does not say version={version}")
if recorded != prefix:
    problems.append(f"install_prefix.txt says '{recorded}', not '{prefix}'")
for p in problems:
    print(f"FAIL: the plugin's zip {zip_path}: {p}")
sys.exit(1 if problems else 0)
PY

# The manual pages are gzip files that man can format.
for page in "$work/root$prefix"/share/man/man1/*.1.gz; do
    if ! gzip -t "$page" || ! zcat "$page" | head -1 | grep -q '^\.\\"'; then
        echo "FAIL: $page is not a gzipped manual page"
        fail=1
    elif ! zcat "$page" | grep -q "\"talven-l $version\""; then
        echo "FAIL: $page does not carry the version $version"
        fail=1
    fi
done

if [ "$fail" -ne 0 ]; then exit 1; fi
echo "install into DESTDIR under $prefix: $(wc -l <"$work/actual") files as expected"
