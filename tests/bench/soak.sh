#!/usr/bin/env bash
# The soak of the media server: 50 clients for 10 minutes on a generated
# library (Browse of the containers, Search, ranged GETs of the tracks,
# pictures and videos, and album art), then the errors of each kind and the
# resident memory of the server before, at the peak and once the clients
# left (http_load soak reads it every 5 s until it is within 5 MiB of
# before, at most 3 minutes).
#
# The library is 20 albums of 20 MP3 tracks (each album with its own
# embedded cover), 200 JPEG pictures and 20 MP4 videos, made with ffmpeg and
# ImageMagick under the build tree. The server runs in a network namespace
# of its own (made with unshare) and is asked on its loopback; settings,
# database and log are scratch folders under the build tree, the port comes
# from the system, and every process started here is ended by pid. Built
# Release for the figures.
#
# Usage: bash tests/bench/soak.sh [seconds] [clients]   (default 600 and 50)
# ZM_SOAK_BEFORE=REV also builds the server of git revision REV (from
# git archive, under the build tree) and soaks it in the same run, on the
# same library and at the same time, for a before-and-after figure.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
seconds=${1:-600}
clients=${2:-50}
build=${ZM_BENCH_BUILD_DIR:-build/bench}
case "$build" in /*) ;; *) build=$top/$build ;; esac
before_rev=${ZM_SOAK_BEFORE:-}

if [ "${ZM_BENCH_INSIDE:-}" != 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_BUILD_TESTS=OFF -DZM_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$build" -j4 --target zavrelmediaserver http_load
  if [ -n "$before_rev" ]; then
    rev_dir="$build/soak-$(git rev-parse --short "$before_rev")"
    if [ ! -x "$rev_dir/build/server/zavrelmediaserver" ]; then
      rm -rf "$rev_dir/src"
      mkdir -p "$rev_dir/src"
      git archive "$before_rev" | tar -x -C "$rev_dir/src"
      cmake -S "$rev_dir/src" -B "$rev_dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZM_BUILD_TESTS=OFF \
        -DZM_BUILD_BENCHMARKS=OFF >/dev/null
      cmake --build "$rev_dir/build" -j4 --target zavrelmediaserver
    fi
    export ZM_SOAK_BEFORE_SERVER="$rev_dir/build/server/zavrelmediaserver"
  fi
  if [ "$(id -u)" -eq 0 ]; then
    exec env ZM_BENCH_INSIDE=1 unshare --net bash "$0" "$seconds" "$clients"
  fi
  exec env ZM_BENCH_INSIDE=1 unshare --map-root-user --net bash "$0" "$seconds" "$clients"
fi

# From here on inside the namespace.
ip link set lo up
pids=()
stop_all() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

scratch="$build/soak-scratch"
library="$build/soak-library"
rm -rf "$scratch"
mkdir -p "$scratch"
# The library is made once and kept for later runs.
if [ ! -f "$library/.complete" ]; then
  rm -rf "$library"
  mkdir -p "$library" "$library.seeds"
  seeds="$library.seeds"
  ff="ffmpeg -v error -y"
  for a in $(seq 1 20); do
    album="$library/Soak Artist $((a % 8))/Soak Album $a"
    mkdir -p "$album"
    convert -size 300x300 "gradient:hsl($((a * 17)),80%,40%)-white" "$seeds/cover$a.jpg"
    $ff -f lavfi -i "sine=frequency=$((200 + a * 20)):duration=8" -i "$seeds/cover$a.jpg" -map 0:a -map 1:v \
      -c:a libmp3lame -b:a 96k -c:v copy -id3v2_version 3 -metadata:s:v title="Album cover" \
      -metadata:s:v comment="Cover (front)" -metadata artist="Soak Artist $((a % 8))" \
      -metadata album="Soak Album $a" -metadata genre="Soak Genre $((a % 5))" -metadata title="Track" \
      "$seeds/album$a.mp3"
    for t in $(seq -w 1 20); do cp "$seeds/album$a.mp3" "$album/Track $t.mp3"; done
  done
  mkdir -p "$library/Pictures" "$library/Videos"
  for s in 1 2 3 4; do convert -seed "$s" -size 1024x768 plasma:fractal "$seeds/picture$s.jpg"; done
  for p in $(seq 1 200); do cp "$seeds/picture$(((p % 4) + 1)).jpg" "$library/Pictures/Picture $p.jpg"; done
  $ff -f lavfi -i testsrc=d=10:s=640x360 -f lavfi -i sine=d=10 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest \
    "$seeds/video.mp4"
  for v in $(seq 1 20); do cp "$seeds/video.mp4" "$library/Videos/Video $v.mp4"; done
  rm -rf "$seeds"
  touch "$library/.complete"
fi
files=$(find "$library" -type f ! -name .complete | wc -l)

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# Starts a server: label, program; sets the label's port and pid.
declare -A port pid
start_server() {
  local label=$1 program=$2 data="$scratch/$1"
  mkdir -p "$data/appdata" "$data/db"
  port[$label]=$(free_port)
  "$program" -appdata "$data/appdata" -dbdir "$data/db" -contentdir "+A|$library" -nossdp \
    -httpport "${port[$label]}" -logfile "$data/server-log.txt" > "$data/out.txt" 2>&1 &
  pid[$label]=$!
  pids+=("$!")
}
# Waits (at most 10 minutes) for the first scan of the server of a label.
await_scan() {
  local label=$1
  for _ in $(seq 1 1200); do
    kill -0 "${pid[$label]}" 2>/dev/null || { echo "soak: the $label server ended" >&2; cat "$scratch/$label/out.txt" >&2; exit 1; }
    grep -q "first scan done" "$scratch/$label/out.txt" && return 0
    sleep 0.5
  done
  echo "soak: the $label server did not finish its scan" >&2
  exit 1
}
# Waits (at most 3 minutes) until the resident memory of a pid changes by
# less than 256 KiB in 5 s: the idle figure is taken once the scan's own
# memory went back.
await_idle() {
  local last=0 now
  for _ in $(seq 1 36); do
    now=$(sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\).*/\1/p' "/proc/$1/status")
    [ "$last" -gt 0 ] && [ $((now > last ? now - last : last - now)) -lt 256 ] && return 0
    last=$now
    sleep 5
  done
}

labels=(current)
start_server current "$build/server/zavrelmediaserver"
if [ -n "${ZM_SOAK_BEFORE_SERVER:-}" ]; then
  labels+=(before)
  start_server before "$ZM_SOAK_BEFORE_SERVER"
fi
for label in "${labels[@]}"; do await_scan "$label"; done
for label in "${labels[@]}"; do await_idle "${pid[$label]}"; done

echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(nproc) cores, $files files, $clients clients for $seconds s${ZM_SOAK_BEFORE_SERVER:+, before: $ZM_SOAK_BEFORE_SERVER}"
load=()
status=0
for label in "${labels[@]}"; do
  "$build/tests/bench/http_load" soak 127.0.0.1 "${port[$label]}" "${pid[$label]}" --seconds "$seconds" \
    --clients "$clients" --label "$label" > "$scratch/$label/soak.txt" &
  load+=("$!")
  pids+=("$!")
done
for i in "${!load[@]}"; do
  wait "${load[$i]}" || status=1
  cat "$scratch/${labels[$i]}/soak.txt"
done
for label in "${labels[@]}"; do
  echo "# $label server log: $(du -k "$scratch/$label/server-log.txt" | cut -f1) KiB"
done
exit $status
