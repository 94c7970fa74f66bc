#!/usr/bin/env bash
# Packages the QGIS plugin as a zip for Plugins > Manage and Install Plugins >
# Install from ZIP:   qgis/package.sh [OUT_DIR]   (default build/qgis)
# Writes OUT_DIR/talvenl-<version>.zip holding the folder talvenl/, with the
# version of project() in CMakeLists.txt in its metadata.txt. (An installed
# talven-l brings the same zip, made by `cmake --install`, in
# share/talven-l/qgis/.)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
out="${1:-$repo/build/qgis}"
mkdir -p "$out"
python3 - "$here/talvenl" "$out" "$repo/CMakeLists.txt" <<'PY'
import os, re, sys, zipfile
plugin, out, cmakelists = sys.argv[1], sys.argv[2], sys.argv[3]
with open(cmakelists, encoding="utf-8") as f:
    version = re.search(r"project\(talven-l VERSION ([0-9.]+)", f.read()).group(1)
with open(os.path.join(plugin, "metadata.txt"), encoding="utf-8") as f:
    metadata = re.sub(r"(?m)^version=.*$", f"version={version}", f.read())
target = os.path.join(out, f"talvenl-{version}.zip")
partial = target + ".part"
with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
    for folder, dirs, files in os.walk(plugin):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith((".pyc", ".pyo")):
                continue
            path = os.path.join(folder, name)
            member = os.path.join("talvenl", os.path.relpath(path, plugin))
            if member == "talvenl/metadata.txt":
                z.writestr(member, metadata)
            elif name != "install_prefix.txt":
                z.write(path, member)
os.replace(partial, target)
print(target)
PY
