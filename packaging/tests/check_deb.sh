#!/usr/bin/env bash
# Builds the Debian package from the build folder (cpack, into a temporary
# folder) and checks it without installing it: the control fields, the file
# list (the expected files, the same as a DESTDIR install under /usr, nothing
# from a build path), lintian without errors, and the demo run, prepare and
# the manual page from the package extracted with dpkg -x.
#   check_deb.sh BUILD_DIR SOURCE_DIR VERSION GUI(0|1) MPI(0|1)
set -euo pipefail
build="$(cd "$1" && pwd)" source="$(cd "$2" && pwd)" version="$3" gui="$4" mpi="$5"
. "$(dirname "$0")/expected_files.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail=0
failed() {
    echo "FAIL: $*"
    fail=1
}

arch="$(dpkg --print-architecture)"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not make the package"
    exit 1
fi
deb="$work/cpack/talven-l_${version}_${arch}.deb"
if [ ! -f "$deb" ]; then
    ls "$work/cpack"
    echo "FAIL: cpack did not write talven-l_${version}_${arch}.deb"
    exit 1
fi

# Control fields.
dpkg-deb --info "$deb" >"$work/info"
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = talven-l ] || failed "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || failed "Version is '$(field Version)', not $version"
[ "$(field Architecture)" = "$arch" ] || failed "Architecture is '$(field Architecture)'"
depends="$(field Depends)"
# Computed from the binaries by dpkg-shlibdeps: the package of every library
# the programs link.
has_dependency() { [[ ",$depends," == *", $1 "* || ",$depends," == *", $1,"* || ",$depends," == *",$1 "* || ",$depends," == *",$1,"* ]]; }
programs=("$build/talven-l")
[ "$mpi" = 1 ] && programs+=("$build/talven-l-mpi")
for program in "${programs[@]}"; do
    # The libraries the program itself links (NEEDED), each at the file ldd
    # resolves it to on this machine.
    needed_names=" $(objdump -p "$program" | awk '$1 == "NEEDED" { printf "%s ", $2 }')"
    while read -r needed path; do
        [[ "$needed_names" == *" $needed "* ]] || continue
        owner="$(dpkg-query -S "$path" "/usr$path" 2>/dev/null | head -1 | cut -d: -f1 || true)"
        [ -n "$owner" ] || continue
        has_dependency "$owner" || failed "Depends lacks $owner, the package of $needed: $depends"
    done < <(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// { print $1, $3 }')
done
# GDAL is opened at run time by its soname: named by hand, the package of
# the soname the build uses.
soname="$(grep -ao 'libgdal\.so\.[0-9]*' "$build/talven-l" | head -1)"
gdal_package="$(dpkg-query -S "*/$soname" 2>/dev/null | head -1 | cut -d: -f1 || true)"
has_dependency "$gdal_package" ||
    failed "Depends lacks $gdal_package, the package of $soname: $depends"
if [ "$gui" = 1 ]; then
    has_dependency libqt6widgets6 || failed "Depends lacks libqt6widgets6: $depends"
fi
if [ "$mpi" = 1 ]; then
    [[ "$depends" == *libopenmpi* ]] || failed "Depends lacks libopenmpi: $depends"
fi
[[ "$(field Recommends)" == *gnuplot-qt* ]] || failed "Recommends is '$(field Recommends)'"
[[ "$(field Suggests)" == *qgis* && "$(field Suggests)" == *openmpi-bin* ]] ||
    failed "Suggests is '$(field Suggests)'"
[ "$(field Section)" = science ] || failed "Section is '$(field Section)'"
description="$(field Description)"
[ "$(printf '%s\n' "$description" | wc -l)" -gt 3 ] || failed "no long description: $description"

# Contents: the expected files, the same as cmake --install with DESTDIR.
dpkg-deb --contents "$deb" >"$work/contents"
awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' "$work/contents" | LC_ALL=C sort >"$work/deb-files"
expected_files /usr "$version" "$gui" "$mpi" >"$work/expected"
if ! diff -u "$work/expected" "$work/deb-files"; then
    failed "the package's files differ from the expected list (- expected, + in the package)"
fi
DESTDIR="$work/destdir" cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; failed "cmake --install into a DESTDIR failed"; }
files_under "$work/destdir" >"$work/destdir-files"
if ! diff -u "$work/destdir-files" "$work/deb-files"; then
    failed "the package's files differ from a DESTDIR install under /usr (- install, + package)"
fi
if awk '{print $1}' "$work/contents" | grep -v '^-rw-r--r--$\|^-rwxr-xr-x$\|^drwxr-xr-x$'; then
    failed "files with unusual permissions in the package"
fi
if awk '{print $2}' "$work/contents" | grep -v '^root/root$'; then
    failed "files not owned by root in the package"
fi

# Nothing from a build path: no file names the source or build folder.
mkdir "$work/x"
dpkg -x "$deb" "$work/x"
refs="$(references_to "$work/x" "$source" "$build")"
[ -z "$refs" ] || failed "files of the package name the source or build folder: $refs"
zip="$work/x/usr/share/talven-l/qgis/talvenl-$version.zip"
[ "$(python3 -c 'import sys, zipfile
print(zipfile.ZipFile(sys.argv[1]).read("talvenl/install_prefix.txt").decode().strip())' "$zip")" = /usr ] ||
    failed "the plugin's zip does not record the prefix /usr"

# lintian: no error. Warnings and notes are printed for the log.
if command -v lintian >/dev/null; then
    lintian --display-info --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1 || true
    cat "$work/lintian"
    if grep -q '^E: ' "$work/lintian"; then
        failed "lintian reports errors"
    fi
else
    failed "lintian is not installed (scripts/install-deps.sh installs it)"
fi

# The programs from the extracted package: --version, the demo at level II,
# prepare on the demo's DEM and the manual page.
bin="$work/x/usr/bin"
demo="$work/x/usr/share/talven-l/examples/demo"
[ "$("$bin/talven-l" --version)" = "talven-l $version" ] || failed "talven-l --version"
if "$bin/talven-l" run --level 2 --lus "$demo/lus.asc" --table "$demo/table.csv" \
        --ddn "$demo/ddn.asc" --out-dir "$work/run" --quiet --threads 2 >"$work/run.log" 2>&1; then
    for f in psi.grd sdrl.grd ssy.grd idl.grd summary.csv run-manifest.txt; do
        [ -s "$work/run/$f" ] || failed "the demo run wrote no $f"
    done
    grep -q "^all," "$work/run/summary.csv" || failed "the demo run's summary has no 'all' row"
else
    cat "$work/run.log"
    failed "talven-l run on the installed demo data failed"
fi
if "$bin/talven-l" prepare --dem "$demo/dem.asc" --out-dir "$work/prepared" \
        --channel-area 40000 >"$work/prepare.log" 2>&1; then
    [ -s "$work/prepared/slope.asc" ] && [ -s "$work/prepared/ddn.asc" ] ||
        failed "prepare on the installed DEM wrote no slope.asc or ddn.asc"
else
    cat "$work/prepare.log"
    failed "talven-l prepare on the installed DEM failed"
fi
if [ "$mpi" = 1 ]; then
    [ "$("$bin/talven-l-mpi" --version 2>/dev/null)" = "talven-l-mpi $version" ] ||
        failed "talven-l-mpi --version"
fi
page="$(MANWIDTH=80 man -l "$work/x/usr/share/man/man1/talven-l.1.gz" 2>"$work/man.err" | col -b)"
[[ "$page" == *"talven-l run"* && "$page" == *"EXIT STATUS"* ]] ||
    failed "man talven-l does not format: $(cat "$work/man.err")"
if [ -s "$work/man.err" ]; then
    cat "$work/man.err"
    failed "man talven-l printed warnings"
fi

if [ "$fail" -ne 0 ]; then exit 1; fi
echo "package $(basename "$deb"): $(wc -l <"$work/deb-files") files, control fields, lintian" \
     "(no error), demo run and prepare from dpkg -x: all as expected"
