#!/usr/bin/env bash
# Packages the QGIS plugin as a zip for Plugins > Manage and Install Plugins >
# Install from ZIP:   qgis/package.sh [OUT_DIR]   (default build/qgis)
# Writes OUT_DIR/talvenl-<version>.zip holding the folder talvenl/.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
out="${1:-$repo/build/qgis}"
mkdir -p "$out"
python3 - "$here/talvenl" "$out" <<'PY'
import configparser, os, sys, zipfile
plugin, out = sys.argv[1], sys.argv[2]
meta = configparser.ConfigParser()
meta.read(os.path.join(plugin, "metadata.txt"), encoding="utf-8")
version = meta["general"]["version"]
target = os.path.join(out, f"talvenl-{version}.zip")
partial = target + ".part"
with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(plugin):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(folder, name)
            z.write(path, os.path.join("talvenl", os.path.relpath(path, plugin)))
os.replace(partial, target)
print(target)
PY
