# Sourced by the install and package tests: expected_files PREFIX VERSION GUI MPI
# prints the files an install under PREFIX must hold (relative to /, sorted).
expected_files() {
    local prefix="${1#/}" version="$2" gui="$3" mpi="$4"
    {
        echo "$prefix/bin/talven-l"
        echo "$prefix/share/man/man1/talven-l.1.gz"
        echo "$prefix/share/bash-completion/completions/talven-l"
        echo "$prefix/share/talven-l/qgis/talvenl-$version.zip"
        for f in README.md dem.asc ddn.asc hydrology.csv lus.asc slope.asc table.csv; do
            echo "$prefix/share/talven-l/examples/demo/$f"
        done
        echo "$prefix/share/doc/talven-l/copyright"
        echo "$prefix/share/doc/talven-l/changelog.gz"
        for f in README.md getting-started.md model.md files.md command-line.md prepare.md \
                 desktop.md qgis.md scaling.md validation.md building.md; do
            echo "$prefix/share/doc/talven-l/guide/$f"
        done
        for f in main-window.png monitor.png view-maps.png qgis-psi.png qgis-run-dialog.png qgis-validate.png; do
            echo "$prefix/share/doc/talven-l/guide/$f"
        done
        if [ "$gui" = 1 ]; then
            echo "$prefix/share/applications/talven-l.desktop"
            echo "$prefix/share/icons/hicolor/64x64/apps/talven-l.png"
        fi
        if [ "$mpi" = 1 ]; then
            echo "$prefix/bin/talven-l-mpi"
            echo "$prefix/share/man/man1/talven-l-mpi.1.gz"
            echo "$prefix/share/bash-completion/completions/talven-l-mpi"
        fi
    } | LC_ALL=C sort
}

# files_under ROOT: every file and symbolic link under ROOT, relative, sorted.
files_under() {
    (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
}

# missing_files EXPECTED ACTUAL: the lines of EXPECTED not in ACTUAL.
missing_files() {
    LC_ALL=C comm -23 "$1" "$2"
}

# references_to ROOT PATH...: the files under ROOT whose bytes contain one of
# the PATHs (the source or the build folder), with the place.
references_to() {
    local root="$1"
    shift
    local p
    for p in "$@"; do
        grep -rl --binary-files=text -F -- "$p" "$root" || true
    done
}
