#!/usr/bin/env bash
# Measures the first scan of a library of 1,000 generated media files
# (ZM_BENCH_FILES other than 1,000) (MP3,
# M4A, MP4 and JPEG, kinds both servers catalogue, in ten folders) by the media server and by
# MiniDLNA (Debian's minidlna) in one run: the time from the start of the
# program until every file is visible through its Browse, cold (no
# catalogue yet) and warm (a restart on the same catalogue), and each
# server's peak resident memory (VmHWM); for the media server also the time
# until its first-scan line ("first scan done: ..."), which it prints once
# its walk over the folder has confirmed or read every file. ZM_BENCH_SERVER
# runs another build of the media server (one from before a change, say);
# ZM_BENCH_SERVER_BEFORE names a second build measured beside it in the
# same runs.
#
# Warm restarts: ZM_BENCH_ROUNDS (default 1) rounds of one warm restart of
# each server, the order of the servers turning each round so that none is
# always first after the other's load; with more than one round the best
# of the rounds follows for each server (the machine is shared, so the best
# is the figure least disturbed). Each warm figure also gives the processor
# time (user and system, all threads) the server spent until it was ready:
# for the media server its first-scan line, for MiniDLNA, which does not
# walk its folders at a restart, every file listed. ZM_BENCH_AGES (default
# "new") names the file ages measured one after the other: "new" as the
# files were just made, "old" with every file's modification time a day
# back (touch -d '1 day ago'), each age with its own cold scans first.
#
# "Visible" is what a control point sees: the TotalMatches of
# BrowseDirectChildren on each server's all-music, all-pictures and
# all-videos containers add up to the file count (tests/server/cds_items.py
# asks, over HTTP to the server's own port). Both servers
# run one after the other in a network namespace of their own with one veth
# pair; the library, settings, databases and logs are scratch folders
# under the build tree, ports come from the system, and every process
# started here is ended by pid. The media server is built Release.
#
# Usage: [ZM_BENCH_FILES=n] [ZM_BENCH_SERVER=path] [ZM_BENCH_SERVER_BEFORE=path]
#        [ZM_BENCH_ROUNDS=n] [ZM_BENCH_AGES="new old"] [ZM_BENCH_NO_PEER=1]
#        bash tests/bench/compare_scan_minidlna.sh
set -euo pipefail
source "$(dirname "$0")/minidlna_compare_lib.sh"
compare_enter "$0" zavrelmediaserver -- "$@"
cd "$top"
files=${ZM_BENCH_FILES:-1000}
rounds=${ZM_BENCH_ROUNDS:-1}
ages=${ZM_BENCH_AGES:-new}

# From here on inside the namespace.
compare_network zmscan 10.78.0.1
address=$compare_address
scratch="$top/$build/scan-compare"
library="$scratch/library"
rm -rf "$scratch"
mkdir -p "$library"

# Four originals, copied under the file count's names in ten folders.
seeds="$scratch/seeds"
mkdir -p "$seeds"
ff="/usr/bin/ffmpeg -v error -y"
$ff -f lavfi -i sine=d=3 -metadata title=Tone -metadata artist=Bench -metadata album=Library "$seeds/a.mp3"
$ff -f lavfi -i sine=d=3 -c:a aac -metadata title=Tone "$seeds/a.m4a"
$ff -f lavfi -i testsrc=d=2:s=320x240 -c:v mpeg4 -pix_fmt yuv420p "$seeds/a.mp4"
/usr/bin/convert -size 640x480 gradient:navy-gold "$seeds/a.jpg"
python3 - "$seeds" "$library" "$files" <<'EOF_COPY'
import os, shutil, sys
seeds, library, files = sys.argv[1], sys.argv[2], int(sys.argv[3])
kinds = ["mp3", "m4a", "mp4", "jpg"]
for i in range(files):
    kind = kinds[i % 4]
    folder = os.path.join(library, "folder%d" % (i % 10))
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(os.path.join(seeds, "a." + kind), os.path.join(folder, "file%d.%s" % (i, kind)))
EOF_COPY

# Starts a server (the command after "--") and polls Browse until the
# all-items containers hold the file count, then prints the seconds since
# the start and the peak resident memory of the process; the peak keeps
# being read for a few seconds after, so the end of the scan pass counts
# as well. With ZM_DONE_TEXT the server is ready only once that text is in
# its output (ZM_OUT) too, and the time of that follows. The processor
# time the server (all its threads) used until it was ready follows last.
# The measuring process is running before the server starts and
# takes the start time itself, so neither its own start-up (a Python
# interpreter takes 0.1 to 0.2 s on a busy machine) nor a coarse poll
# interval counts in the figure; it ends the server it started, by pid.
measure() { # port control_path container_id... -- command...
  python3 - "$top/tests/server/cds_items.py" "$@" <<'EOF_MEASURE'
import http.client, os, subprocess, sys, time
script, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
split = sys.argv.index("--")
ids, command = sys.argv[4:split], sys.argv[split + 1:]
sys.path.insert(0, os.path.dirname(script))
import cds_items
total = int(os.environ["ZM_FILES"])
out_path = os.environ["ZM_OUT"]
done_text = os.environ.get("ZM_DONE_TEXT")
log = open(out_path, "w")
ticks = os.sysconf("SC_CLK_TCK")
def count():
    total = 0
    try:
        connection = http.client.HTTPConnection("10.78.0.1", port, timeout=10)
        for object_id in ids:
            didl, matches = cds_items.browse(connection, path, object_id, 0, 1)
            if didl is None:
                return -1
            total += matches
        connection.close()
    except Exception:
        return -1
    return total
def peak_kib(pid, peak):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
    except OSError:
        pass
    return peak
def cpu_seconds(pid):
    # utime and stime of the whole process (fields 14 and 15), and of its
    # children that ended (16 and 17).
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return sum(int(v) for v in fields[11:15]) / float(ticks)
    except (OSError, IndexError, ValueError):
        return -1.0
def done():
    try:
        with open(out_path, errors="replace") as f:
            return done_text in f.read()
    except OSError:
        return False
start = time.time()
server = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
try:
    peak = 0
    deadline = start + 300
    result = None
    listed = None
    while time.time() < deadline:
        peak = peak_kib(server.pid, peak)
        if server.poll() is not None:
            result = "ended early"
            break
        if listed is None and count() >= total:
            listed = time.time() - start
        if listed is not None and (not done_text or done()):
            ready = time.time() - start
            cpu = cpu_seconds(server.pid)
            for _ in range(30):
                peak = peak_kib(server.pid, peak)
                time.sleep(0.1)
            result = "listed %.2f s" % listed
            if done_text:
                result += ", first scan done %.2f s" % ready
            result += ", cpu %.2f s, peak RSS %.1f MiB" % (cpu, peak / 1024.0)
            break
        time.sleep(0.01)
    print(result or "timed out after 300 s with %d listed" % count())
finally:
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
EOF_MEASURE
}

declare -A program=([ours]=${ZM_BENCH_SERVER:-$build/server/zavrelmediaserver})
servers=(ours)
if [ -n "${ZM_BENCH_SERVER_BEFORE:-}" ]; then
  program[before]=$ZM_BENCH_SERVER_BEFORE
  servers+=(before)
fi
# ZM_BENCH_NO_PEER=1 measures the media server alone (two builds of it
# compared one after the other, say).
[ "${ZM_BENCH_NO_PEER:-}" != 1 ] && servers+=(minidlna)
results="$scratch/results.txt"
: > "$results"

run_one() { # server label
  local port line
  port=$(free_port)
  export ZM_FILES=$files ZM_OUT="$scratch/$1-$2.out"
  if [ "$1" = minidlna ]; then
    compare_minidlna_conf "$scratch/minidlna.conf" "$port" zmscan0 "$library" "$scratch/minidlna-db" \
      "$scratch/minidlna-log"
    line=$(measure "$port" /ctl/ContentDir '1$4' '2$8' '3$B' -- \
      /usr/sbin/minidlnad -S -f "$scratch/minidlna.conf" -P "$scratch/minidlna.pid")
  else
    line=$(ZM_DONE_TEXT="first scan done" \
      measure "$port" /ContentDirectory/Control '0$1$7' '0$2$19' '0$3$27' -- \
      "${program[$1]}" -appdata "$scratch/$1-appdata" -contentdir "+A|$library" -httpport "$port" -nossdp \
      -logfile "$scratch/$1-$2.log")
  fi
  echo "$1-$2: $line"
  echo "$1 $2 $line" >> "$results"
}

echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $files files;" \
  "minidlna $(/usr/sbin/minidlnad -V | head -1)"
for age in $ages; do
  case $age in
    new) find "$library" -type f -exec touch {} + ;;
    old) find "$library" -type f -exec touch -d '1 day ago' {} + ;;
    *) echo "unknown age $age (new, old)" >&2; exit 2 ;;
  esac
  for server in "${servers[@]}"; do
    rm -rf "${scratch:?}/$server-appdata" "$scratch/minidlna-db" "$scratch/minidlna-log"
    mkdir -p "$scratch/$server-appdata" "$scratch/minidlna-db" "$scratch/minidlna-log"
    run_one "$server" "$age-cold"
  done
  for round in $(seq 1 "$rounds"); do
    # Each round starts with the next server of the list.
    count=${#servers[@]}
    for i in $(seq 0 $((count - 1))); do
      run_one "${servers[$(((round - 1 + i) % count))]}" "$age-warm"
    done
  done
  if [ "$rounds" -gt 1 ]; then
    echo "# best of $rounds warm restarts, files $age (wall time until ready, processor time until ready):"
    for server in "${servers[@]}"; do
      python3 - "$results" "$server" "$age-warm" <<'EOF_BEST'
import re, sys
path, server, label = sys.argv[1:]
ready, cpu = [], []
for line in open(path):
    parts = line.split(" ", 2)
    if parts[:2] != [server, label]:
        continue
    times = {k: float(v) for k, v in re.findall(r"(listed|first scan done|cpu) ([0-9.]+) s", parts[2])}
    if "cpu" not in times:
        continue
    ready.append(times.get("first scan done", times.get("listed")))
    cpu.append(times["cpu"])
if ready:
    print("%s: ready %.2f s (of %s), cpu %.2f s (of %s)" % (server, min(ready), " ".join("%.2f" % r for r in ready),
                                                          min(cpu), " ".join("%.2f" % c for c in cpu)))
EOF_BEST
    done
  fi
done
