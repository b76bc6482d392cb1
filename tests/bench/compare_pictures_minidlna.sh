#!/usr/bin/env bash
# Measures how fast the media server scales pictures on first request, with
# the shipped converter (ImageMagick behind cgi-bin/jpeg-scale.sh), and
# MiniDLNA (Debian's minidlna) beside it in the same runs for album art.
# The library: 25 photos of 640x480 (the demo's size; ZM_BENCH_PHOTO sets
# another) in Pictures/Thumbs, 26 in Pictures/Web, and 24 albums of one MP3
# each with an embedded cover of 500x500. In each run a server starts with
# an empty cache and catalogue:
#   - one-thumbnail: one JPEG_TN copy (160x120) fetched alone;
#   - 24-thumbnails: the JPEG_TN copies of the 24 other photos of
#     Pictures/Thumbs fetched at once, 24 connections; the ratio to one
#     thumbnail follows (the converter runs for each, so one thumbnail's
#     time includes a converter run);
#   - web-view: the web page of Pictures/Web and every picture it shows (26
#     thumbnails and its buttons) over a browser's six connections, timed
#     from the page's request to the last picture;
#   - album-art-kodi: the albumArtURI of the 24 tracks as Kodi browses
#     them (its User-Agent), each fetched once over four connections as
#     Kodi's thumbnail loader does (the media server gives Kodi the cover as
#     stored);
#   - album-art-tv: the same as a DLNA TV browses them ("DLNADOC/1.50"),
#     which the media server offers scaled to 160x160 by the converter.
# MiniDLNA scales album art while it scans, so its first fetch reads a
# finished file; it has no web view and offers no JPEG_TN copy of these
# photos. ZM_BENCH_RUNS sets the number of runs (default 3); the medians
# follow.
#
# Both servers run in a network namespace of their own and the client in a
# second one (see minidlna_compare_lib.sh).
#
# Usage: [ZM_BENCH_RUNS=n] [ZM_BENCH_PHOTO=WxH] bash tests/bench/compare_pictures_minidlna.sh
set -euo pipefail
source "$(dirname "$0")/minidlna_compare_lib.sh"
compare_enter "$0" zavrelmediaserver -- "$@"
cd "$top"
runs=${ZM_BENCH_RUNS:-3}
compare_network zmpict 10.78.5.1 10.78.5.2
client="$top/tests/bench/picture_client.py"
kodi="Kodi/20.2 (X11; Linux x86_64) App_Bitness/64 Version/20.2"
dlna="DLNADOC/1.50"
photo=${ZM_BENCH_PHOTO:-640x480}

scratch="$top/$build/compare-pictures-scratch"
rm -rf "$scratch"
mkdir -p "$scratch/media/Pictures/Thumbs" "$scratch/media/Pictures/Web" "$scratch/media/Music"
for i in $(seq -w 1 26); do
  /usr/bin/convert -seed "$i" -size "$photo" plasma:navy-gold -quality 90 "$scratch/media/Pictures/Web/web$i.jpg"
  [ "$((10#$i))" -le 25 ] && /usr/bin/convert -seed "$((10#$i + 100))" -size "$photo" plasma:red-green -quality 90 \
    "$scratch/media/Pictures/Thumbs/thumb$i.jpg"
done
for i in $(seq -w 1 24); do
  mkdir -p "$scratch/media/Music/Album $i"
  /usr/bin/convert -seed "$((10#$i + 200))" -size 500x500 plasma:white-blue "$scratch/cover$i.jpg"
  /usr/bin/ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=2" -i "$scratch/cover$i.jpg" -map 0 -map 1 \
    -c:a libmp3lame -b:a 128k -c:v copy -id3v2_version 3 -disposition:v attached_pic \
    -metadata title="Song $i" -metadata album="Album $i" -metadata artist="Artist $i" \
    "$scratch/media/Music/Album $i/song.mp3"
done

ours=$top/$build/server/zavrelmediaserver
results="$scratch/results.txt"
: > "$results"
port_ours=$(free_port)
port_minidlna=$(free_port)
while [ "$port_minidlna" = "$port_ours" ]; do port_minidlna=$(free_port); done

client_py() { in_client python3 "$client" "$@"; }
value_of() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

# Waits (bounded) until Browse finds the named container with its count of
# children; prints its id.
await_container() { # port control agent title count
  local id=""
  for _ in $(seq 1 600); do
    id=$(client_py find "$compare_address" "$1" "$2" "$3" "$4" "$5" 2>/dev/null || true)
    [ -n "$id" ] && break
    sleep 0.2
  done
  [ -n "$id" ] || { echo "no container $4 with $5 children on port $1" >&2; return 1; }
  echo "$id"
}

# Waits (bounded) until Browse shows album art for all 24 tracks to the
# given client; the URIs in the array art.
await_art() { # port control root agent
  art=()
  for _ in $(seq 1 300); do
    mapfile -t art < <(client_py art "$compare_address" "$1" "$2" "$4" "$3" 2>/dev/null | grep -v nocover || true)
    [ "${#art[@]}" -ge 24 ] && return 0
    sleep 0.2
  done
  echo "only ${#art[@]} album-art URIs on port $1" >&2
  return 1
}

record() { # server case run line
  local seconds
  seconds=$(echo "$4" | value_of seconds)
  echo "$1 $2 run=$3 value=$seconds # $4" >> "$results"
}

measure_ours() {
  local run=$1 appdata="$scratch/ours-appdata-$run"
  rm -rf "$appdata"
  mkdir -p "$appdata"
  compare_spawn "$ours" -appdata "$appdata" -contentdir "+A|$scratch/media" -httpport "$port_ours" -nossdp \
    -logfile "$scratch/ours-$run.log" > "$scratch/ours-$run.out" 2>&1
  local pid=$compare_last_pid control=/ContentDirectory/Control thumbs web music
  thumbs=$(await_container "$port_ours" "$control" "$dlna" Thumbs 25)
  web=$(await_container "$port_ours" "$control" "$dlna" Web 26)
  await_art "$port_ours" "$control" 0 "$kodi"
  mapfile -t tn < <(client_py res "$compare_address" "$port_ours" "$control" "$dlna" "$thumbs" JPEG_TN)
  [ "${#tn[@]}" = 25 ] || { echo "ours: ${#tn[@]} JPEG_TN copies in Thumbs" >&2; return 1; }
  record ours one-thumbnail "$run" "$(client_py fetch 1 "${tn[0]}")"
  record ours 24-thumbnails "$run" "$(client_py fetch 24 "${tn[@]:1}")"
  record ours web-view "$run" "$(client_py page 6 "http://$compare_address:$port_ours/webbrowse/O$web" | tr '\n' ' ')"
  echo "# ours, Kodi: ${#art[@]} album-art URIs, e.g. ${art[0]:-none}" >> "$results"
  record ours album-art-kodi "$run" "$(client_py fetch 4 "${art[@]}")"
  await_art "$port_ours" "$control" 0 "$dlna"
  echo "# ours, TV: ${#art[@]} album-art URIs, e.g. ${art[0]:-none}" >> "$results"
  record ours album-art-tv "$run" "$(client_py fetch 4 "${art[@]}")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

measure_minidlna() {
  local run=$1 db="$scratch/minidlna-db-$run"
  rm -rf "$db"
  mkdir -p "$db" "$scratch/minidlna-log"
  compare_minidlna_conf "$scratch/minidlna-$run.conf" "$port_minidlna" zmpict0 "$scratch/media" "$db" \
    "$scratch/minidlna-log"
  compare_spawn /usr/sbin/minidlnad -S -f "$scratch/minidlna-$run.conf" -P "$scratch/minidlna-$run.pid" \
    > "$scratch/minidlna-$run.out" 2>&1
  local pid=$compare_last_pid control=/ctl/ContentDir
  await_art "$port_minidlna" "$control" 1 "$kodi"
  echo "# minidlna, Kodi: ${#art[@]} album-art URIs, e.g. ${art[0]:-none}" >> "$results"
  record minidlna album-art-kodi "$run" "$(client_py fetch 4 "${art[@]}")"
  await_art "$port_minidlna" "$control" 1 "$dlna"
  echo "# minidlna, TV: ${#art[@]} album-art URIs, e.g. ${art[0]:-none}" >> "$results"
  record minidlna album-art-tv "$run" "$(client_py fetch 4 "${art[@]}")"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); minidlna $(/usr/sbin/minidlnad -V | head -1); photos $photo"
for run in $(seq 1 "$runs"); do
  # The converter alone, as the server runs it, for one thumbnail: what one
  # thumbnail cannot be faster than.
  start=$(date +%s.%N)
  /usr/bin/nice "$top/$build/server/cgi-bin/jpeg-scale.sh" "$scratch/media/Pictures/Web/web01.jpg" \
    "$scratch/alone.jpg" 160x120 0
  echo "ours converter-alone run=$run value=$(awk -v now="$(date +%s.%N)" -v then="$start" \
    'BEGIN { printf "%.3f", now - then }')" >> "$results"
  if [ $((run % 2)) -eq 1 ]; then
    measure_ours "$run"
    measure_minidlna "$run"
  else
    measure_minidlna "$run"
    measure_ours "$run"
  fi
done
cat "$results"
echo "# medians of $runs runs (seconds)"
python3 - "$results" <<'PY'
import re, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    m = re.match(r"(\S+) (\S+) run=(\d+) value=([\d.]+)", line)
    if m:
        rows.setdefault((m.group(2), m.group(1)), []).append(float(m.group(4)))
for (case, name), values in sorted(rows.items()):
    print("%-16s %-9s median %.3f s (%s)" % (case, name, statistics.median(values),
                                              ", ".join("%.3f" % v for v in values)))
one = rows.get(("one-thumbnail", "ours"))
many = rows.get(("24-thumbnails", "ours"))
if one and many:
    ratios = [b / a for a, b in zip(one, many) if a > 0]
    print("24 thumbnails / one thumbnail: median ratio %.2f (%s)" % (statistics.median(ratios),
                                                                      ", ".join("%.2f" % r for r in ratios)))
PY
