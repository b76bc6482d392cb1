#!/usr/bin/env bash
# Installs what is missing, builds the programs and runs the media server on
# a small demo folder, with its settings and log in a scratch directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/deps.sh run
build=${ZM_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)"

scratch=$(mktemp -d /tmp/zavrelmedia-demo.XXXXXX)
mkdir -p "$scratch/media/Music" "$scratch/media/Pictures" "$scratch/appdata"
cp -r demo/. "$scratch/media/" 2>/dev/null || true
echo "demo: settings, database and log in $scratch/appdata, media in $scratch/media"
exec "$build/server/zavrelmediaserver" -appdata "$scratch/appdata" -contentdir "+A|$scratch/media" stdout "$@"
