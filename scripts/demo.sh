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

# Not below /tmp: the scanner never walks system folders such as /tmp, so
# the demo folder lives in the build tree.
case "$build" in /*) base=$build ;; *) base=$top/$build ;; esac
scratch=$(mktemp -d "$base/demo.XXXXXX")
mkdir -p "$scratch/media/Music" "$scratch/media/Pictures" "$scratch/appdata"
cp -r demo/. "$scratch/media/" 2>/dev/null || true
# A few media files to look at, made with Debian's tools when they are there.
if [ -x /usr/bin/ffmpeg ]; then
  /usr/bin/ffmpeg -v error -f lavfi -i sine=f=440:d=5 -metadata title="Demo Tone" \
    -metadata artist="ZavrelMedia" -metadata album="Demo" "$scratch/media/Music/tone.mp3" || true
fi
if [ -x /usr/bin/convert ]; then
  /usr/bin/convert -size 640x480 gradient:navy-gold "$scratch/media/Pictures/gradient.jpg" || true
fi
echo "demo: settings, database and log in $scratch/appdata, media in $scratch/media"
exec "$build/server/zavrelmediaserver" -appdata "$scratch/appdata" -contentdir "+A|$scratch/media" stdout "$@"
