#!/usr/bin/env bash
# Compares the Browse answers of two builds of the media server on one
# scanned library of 1,000 files: every container listed whole and one page
# of it, and every object's metadata (see browse_dump.py), for two client
# profiles. Prints the differing requests and exits 1 when any answer
# differs, 0 when all are byte-identical.
#
# The library (800 tagged MP3 tracks over artists, albums, genres and
# years, 120 pictures and 80 videos in folders) is made once under the
# scratch folder with ffmpeg and ImageMagick, and kept. Each build scans it
# afresh in a network namespace of its own, on a port from the system;
# every process started here is ended by pid. Three values are the clock
# of the scan that made them (an item's added and last-updated times, a
# container's modification time) and are masked before the answers are
# compared; everything else is compared as sent.
#
# Usage: [ZM_BROWSE_WARM=1] bash tests/bench/browse_compare.sh BUILD_BEFORE BUILD_AFTER [SCRATCH]
#   BUILD_*: build folders holding server/zavrelmediaserver
#   SCRATCH: defaults to BUILD_AFTER/browse-compare (never under /tmp)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
before=$(cd "$1" && pwd)
after=$(cd "$2" && pwd)
scratch=${3:-$after/browse-compare}

if [ "${ZM_BROWSE_INSIDE:-}" != 1 ]; then
  mkdir -p "$scratch"
  scratch=$(cd "$scratch" && pwd)
  case "$scratch" in /tmp/* | /var/tmp/* | /srv/*) echo "scratch must not lie under /tmp, /var/tmp or /srv" >&2; exit 2 ;; esac
  media="$scratch/media"
  if [ ! -f "$media/.complete" ]; then
    rm -rf "$media"
    mkdir -p "$media"
    ffmpeg -v error -y -f lavfi -i "sine=frequency=440:duration=1" -ac 2 -b:a 64k -map_metadata -1 -id3v2_version 0 \
      "$scratch/tone.mp3"
    python3 - "$scratch/tone.mp3" "$media" <<'PY'
import os, struct, sys
tone = open(sys.argv[1], "rb").read()
root = sys.argv[2]
def frame(name, text):
    data = b"\x00" + text.encode("latin-1")
    return name.encode() + struct.pack(">I", len(data)) + b"\x00\x00" + data
def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])
genres = ["Rock", "Jazz", "Blues", "Pop", "Classical", "Folk"]
words = ["Love", "Night", "Blue", "River", "Heart", "Summer", "Fire", "Moon", "Road", "Rain", "Golden", "Home"]
for i in range(800):
    artist, album = i // 40, i // 10
    frames = (frame("TIT2", "%s %s %d" % (words[i % 12], words[(i // 12) % 12], i)) +
              frame("TPE1", "Artist %02d" % artist) + frame("TALB", "Album %03d" % album) +
              frame("TCON", genres[(artist + album) % len(genres)]) + frame("TRCK", "%d" % (i % 10 + 1)) +
              frame("TYER", "%d" % (1970 + album % 50)))
    tag = b"ID3\x03\x00\x00" + syncsafe(len(frames)) + frames
    folder = os.path.join(root, "music", "Artist %02d" % artist, "Album %03d" % album)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "%02d track %d.mp3" % (i % 10 + 1, i)), "wb") as f:
        f.write(tag + tone)
PY
    colours=(red green blue orange purple gray)
    for c in "${!colours[@]}"; do
      convert -size $((320 + 40 * c))x$((240 + 30 * c)) "xc:${colours[$c]}" "$scratch/picture$c.jpg"
    done
    for i in $(seq 0 119); do
      folder="$media/pictures/set $((i / 20))"
      mkdir -p "$folder"
      cp "$scratch/picture$((i % 6)).jpg" "$folder/picture $i.jpg"
    done
    ffmpeg -v error -y -f lavfi -i "testsrc=size=320x240:rate=25:duration=2" -f lavfi -i "sine=f=330:d=2" \
      -c:v mpeg4 -c:a aac -shortest "$scratch/clip.mp4"
    ffmpeg -v error -y -f lavfi -i "testsrc=size=352x288:rate=25:duration=2" -f lavfi -i "sine=f=550:d=2" \
      -c:v mpeg2video -c:a mp2 -shortest "$scratch/clip.mpg"
    for i in $(seq 0 79); do
      folder="$media/videos/reel $((i / 20))"
      mkdir -p "$folder"
      if [ $((i % 2)) = 0 ]; then cp "$scratch/clip.mp4" "$folder/clip $i.mp4"; else cp "$scratch/clip.mpg" "$folder/clip $i.mpg"; fi
    done
    touch "$media/.complete"
  fi
  if [ "$(id -u)" -eq 0 ]; then
    exec env ZM_BROWSE_INSIDE=1 unshare --net bash "$0" "$before" "$after" "$scratch"
  fi
  exec env ZM_BROWSE_INSIDE=1 unshare --map-root-user --net bash "$0" "$before" "$after" "$scratch"
fi

ip link set lo up
media="$scratch/media"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

files=$(find "$media" -type f ! -name .complete | wc -l)
# One port from the system for both builds: the answers carry it in their
# URLs.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# Starts a build on the catalogue folder $2 and waits until its scan is
# done and every file is catalogued.
start() {
  local build=$1 appdata=$2 log=$3
  "$build/server/zavrelmediaserver" -appdata "$appdata" -contentdir "+A|$media" -httpport "$port" -nossdp \
    stdout -v 261 > "$log" 2>&1 &
  server_pid=$!
  local db="$appdata/db/zavrel.db"
  for _ in $(seq 1 600); do
    if grep -q "LOG_SCAN: done scanning $media" "$log" 2>/dev/null && [ -f "$db" ] &&
      [ "$(python3 -c 'import sqlite3,sys; print(sqlite3.connect("file:"+sys.argv[1]+"?mode=ro", uri=True, timeout=5).execute("SELECT count(*) FROM Item").fetchone()[0])' "$db" 2>/dev/null || echo 0)" -ge "$files" ]; then
      return 0
    fi
    sleep 0.5
  done
  echo "$build: the scan of $files files did not finish" >&2
  tail -20 "$log" >&2
  exit 2
}

# Each build scans the library afresh and its answers are written to $2;
# with ZM_BROWSE_WARM=1 the build is stopped after its scan and started
# again on its catalogue, and the answers are those after the restart.
dump() {
  local build=$1 out=$2 run="$scratch/run-$(basename "$2" .txt)"
  rm -rf "$run"
  mkdir -p "$run"
  start "$build" "$run" "$run.out"
  if [ "${ZM_BROWSE_WARM:-}" = 1 ]; then
    stop_server
    start "$build" "$run" "$run.warm.out"
  fi
  python3 "$top/tests/bench/browse_dump.py" "$port" "$out" "DLNADOC/1.50 browse-dump" \
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; Windows Media Player 11)"
  stop_server
}
dump "$before" "$scratch/before.txt"
dump "$after" "$scratch/after.txt"
python3 - "$scratch" <<'PY'
import re, sys
container = re.compile(rb"&lt;container .*?&lt;/container&gt;", re.S)
def mask(match):
    return re.sub(rb"(qh:modificationTime&gt;)[0-9]+", rb"\1T", match.group(0))
for side in ("before", "after"):
    text = open("%s/%s.txt" % (sys.argv[1], side), "rb").read()
    text = re.sub(rb"(qh:(addedTime|lastUpdated)&gt;)[0-9]+", rb"\1T", container.sub(mask, text))
    open("%s/%s.masked" % (sys.argv[1], side), "wb").write(text)
PY
echo "$(grep -c "^== " "$scratch/before.txt") answers, $(stat -c %s "$scratch/before.txt") bytes before; $(stat -c %s "$scratch/after.txt") bytes after"
if cmp -s "$scratch/before.masked" "$scratch/after.masked"; then
  echo "identical: every Browse answer of $files files is byte for byte the same"
  exit 0
fi
diff <(grep -a "^== " "$scratch/before.txt") <(grep -a "^== " "$scratch/after.txt") | head -20 || true
python3 - "$scratch/before.masked" "$scratch/after.masked" <<'PY'
import sys
def answers(path):
    out, key = {}, None
    for line in open(path, "rb").read().split(b"\n"):
        if line.startswith(b"== "):
            key = line
        elif key is not None:
            out[key] = out.get(key, b"") + line
    return out
a, b = answers(sys.argv[1]), answers(sys.argv[2])
differing = [k for k in a if a[k] != b.get(k)]
print("%d of %d answers differ" % (len(differing), len(a)))
for k in differing[:10]:
    print(k.decode(errors="replace"))
PY
exit 1
