#!/usr/bin/env bash
# Measures the memory the box's 32-bit media server accounts for while it
# catalogues a library of 10,000 generated files (MP3, FLAC, JPEG and MP4
# in a hundred folders): the cross build's program runs under qemu-mipsel,
# and the total of its own accounting (its allocator's live bytes plus
# SQLite's, the "usedmem" of /rpc/info_status, in KiB) is read every half
# second from the first answer until every file is listed; the script
# prints the total at the end of the scan and the highest total it read.
#
# The server runs in a network namespace of its own (made with unshare) and
# is asked on its loopback; the library, settings and database are scratch
# folders under the build tree (the scanner never walks /tmp), and the
# server is ended by pid.
#
# Usage: bash tests/bench/box_memory.sh [files]   (default 10000)
# ZM_CROSS_BUILD_DIR names the cross build (build/mipsel, made by
# scripts/cross.sh --no-test); ZM_BOX_MEMORY_NATIVE=path measures a native
# build of the server instead, for comparison.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
files=${1:-10000}
build=${ZM_CROSS_BUILD_DIR:-build/mipsel}
case "$build" in /*) ;; *) build=$top/$build ;; esac

if [ "${ZM_BENCH_INSIDE:-}" != 1 ]; then
  if [ -z "${ZM_BOX_MEMORY_NATIVE:-}" ] && [ ! -x "$build/server/zavrelmediaserver" ]; then
    echo "box_memory: no cross-built server in $build (run scripts/cross.sh --no-test)" >&2
    exit 1
  fi
  if [ "$(id -u)" -eq 0 ]; then
    exec env ZM_BENCH_INSIDE=1 unshare --net bash "$0" "$files"
  fi
  exec env ZM_BENCH_INSIDE=1 unshare --map-root-user --net bash "$0" "$files"
fi

# From here on inside the namespace.
ip link set lo up
scratch="$build/box-memory"
library="$scratch/library"
rm -rf "$scratch"
mkdir -p "$library" "$scratch/appdata" "$scratch/seeds"

# Four originals, copied under the file count's names in a hundred folders.
seeds="$scratch/seeds"
ff="/usr/bin/ffmpeg -v error -y"
$ff -f lavfi -i sine=d=3 -metadata title=Tone -metadata artist=Bench -metadata album=Library "$seeds/a.mp3"
$ff -f lavfi -i sine=d=3 -metadata title=Tone -metadata artist=Bench "$seeds/a.flac"
$ff -f lavfi -i testsrc=d=2:s=320x240 -c:v mpeg4 -pix_fmt yuv420p "$seeds/a.mp4"
/usr/bin/convert -size 640x480 gradient:navy-gold "$seeds/a.jpg"
kinds=(mp3 flac jpg mp4)
for i in $(seq 0 $((files - 1))); do
  folder="$library/folder$((i % 100))"
  [ -d "$folder" ] || mkdir -p "$folder"
  cp "$seeds/a.${kinds[$((i % 4))]}" "$folder/file$i.${kinds[$((i % 4))]}"
done

if [ -n "${ZM_BOX_MEMORY_NATIVE:-}" ]; then
  command=("$ZM_BOX_MEMORY_NATIVE")
  kind="native $(basename "$ZM_BOX_MEMORY_NATIVE")"
else
  command=(env QEMU_LD_PREFIX=/usr/mipsel-linux-gnu qemu-mipsel "$build/server/zavrelmediaserver")
  kind="32-bit MIPS under qemu-mipsel"
fi
start=$(date +%s)
"${command[@]}" -appdata "$scratch/appdata" -contentdir "+A|$library" -nossdp -logfile "$scratch/server-log.txt" \
  > "$scratch/out.txt" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT

# One line of the status answer, or nothing.
field() { printf '%s\n' "$status" | sed -n "s/^$1|//p" | head -n 1; }

peak=0 last=0 listed=0
for _ in $(seq 1 14400); do  # at most two hours
  kill -0 "$server" 2>/dev/null || { echo "box_memory: the server ended" >&2; cat "$scratch/out.txt" >&2; exit 1; }
  status=$(curl -s -m 10 http://127.0.0.1:9000/rpc/info_status || true)
  used=$(field usedmem)
  if [ -n "$used" ]; then
    last=$used
    [ "$used" -gt "$peak" ] && peak=$used
    listed=$(( $(field musictracks) + $(field pictures) + $(field videos) ))
    if [ "$listed" -ge "$files" ] && grep -q "first scan done" "$scratch/out.txt"; then break; fi
  fi
  sleep 0.5
done
elapsed=$(( $(date +%s) - start ))
kill -TERM "$server"
wait "$server" || true
trap - EXIT
echo "box_memory: $kind, $listed of $files files listed after ${elapsed} s"
echo "box_memory: accounted memory after the scan $last KiB ($((last / 1024)) MiB), highest read $peak KiB ($((peak / 1024)) MiB)"
rm -rf "$library"
