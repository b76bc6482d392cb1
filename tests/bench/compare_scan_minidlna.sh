#!/usr/bin/env bash
# Measures the first scan of a library of 1,000 generated media files
# (ZM_BENCH_FILES other than 1,000) (MP3,
# M4A, MP4 and JPEG, kinds both servers catalogue, in ten folders) by the media server and by
# MiniDLNA (Debian's minidlna) in one run: the time from the start of the
# program until every file is visible through its Browse, cold (no
# catalogue yet) and warm (a restart on the same catalogue), and each
# server's peak resident memory (VmHWM); for the media server also the end
# of its walk over the folder. ZM_BENCH_SERVER runs another build of the
# media server (one from before a change, say).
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
# Usage: [ZM_BENCH_FILES=n] [ZM_BENCH_SERVER=path] [ZM_BENCH_NO_PEER=1]
#        bash tests/bench/compare_scan_minidlna.sh
set -euo pipefail
source "$(dirname "$0")/minidlna_compare_lib.sh"
compare_enter "$0" zavrelmediaserver -- "$@"
cd "$top"
files=${ZM_BENCH_FILES:-1000}

# From here on inside the namespace.
compare_network zmscan 10.78.0.1
address=$compare_address
scratch="$top/$build/scan-compare"
library="$scratch/library"
rm -rf "$scratch"
mkdir -p "$library" "$scratch/zm-appdata" "$scratch/minidlna-db" "$scratch/minidlna-log"

# Four originals, copied under 1,000 names in ten folders.
seeds="$scratch/seeds"
mkdir -p "$seeds"
ff="/usr/bin/ffmpeg -v error -y"
$ff -f lavfi -i sine=d=3 -metadata title=Tone -metadata artist=Bench -metadata album=Library "$seeds/a.mp3"
$ff -f lavfi -i sine=d=3 -c:a aac -metadata title=Tone "$seeds/a.m4a"
$ff -f lavfi -i testsrc=d=2:s=320x240 -c:v mpeg4 -pix_fmt yuv420p "$seeds/a.mp4"
/usr/bin/convert -size 640x480 gradient:navy-gold "$seeds/a.jpg"
kinds=(mp3 m4a mp4 jpg)
for i in $(seq 0 $((files - 1))); do
  kind=${kinds[$((i % 4))]}
  folder="$library/folder$((i % 10))"
  mkdir -p "$folder"
  cp "$seeds/a.$kind" "$folder/file$i.$kind"
done

# Starts a server (the command after "--") and polls Browse until the
# all-items containers hold the file count, then prints the seconds since
# the start and the peak resident memory of the process; the peak keeps
# being read for a few seconds after, so the end of the scan pass counts
# as well. The measuring process is running before the server starts and
# takes the start time itself, so neither its own start-up (a Python
# interpreter takes 0.1 to 0.2 s on a busy machine) nor a coarse poll
# interval counts in the figure; it ends the server it started, by pid.
measure() { # port control_path container_id... -- command...
  python3 - "$top/tests/server/cds_items.py" "$@" <<'EOF'
import http.client, os, subprocess, sys, time
script, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
split = sys.argv.index("--")
ids, command = sys.argv[4:split], sys.argv[split + 1:]
sys.path.insert(0, os.path.dirname(script))
import cds_items
total = int(os.environ["ZM_FILES"])
log = open(os.environ["ZM_OUT"], "w")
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
start = time.time()
server = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT)
try:
    peak = 0
    deadline = start + 300
    result = None
    while time.time() < deadline:
        peak = peak_kib(server.pid, peak)
        if server.poll() is not None:
            result = "ended early"
            break
        if count() >= total:
            seconds = time.time() - start
            for _ in range(30):
                peak = peak_kib(server.pid, peak)
                time.sleep(0.1)
            result = "%.2f s, peak RSS %.1f MiB" % (seconds, peak / 1024.0)
            # The walk over the files may go on after they are all listed
            # (a restart lists the stored items first): its end counts too.
            done_text, done_log = os.environ.get("ZM_DONE_TEXT"), os.environ.get("ZM_DONE_LOG")
            while done_text and time.time() < deadline:
                try:
                    with open(done_log, errors="replace") as f:
                        if done_text in f.read():
                            result += ", walk done after %.2f s" % (time.time() - start)
                            break
                except OSError:
                    pass
                time.sleep(0.05)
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
EOF
}

zm_server=${ZM_BENCH_SERVER:-$build/server/zavrelmediaserver}
run_ours() { # label
  local port
  port=$(free_port)
  export ZM_FILES=$files ZM_OUT="$scratch/zm-$1.out"
  # The scanner's own lines (section 256, debug) say when its walk ends.
  rm -f "$scratch/zm-$1.log"
  echo "ours-$1: $(ZM_DONE_TEXT="LOG_SCAN: done scanning" ZM_DONE_LOG="$scratch/zm-$1.log" \
    measure "$port" /ContentDirectory/Control '0$1$7' '0$2$19' '0$3$27' -- \
    "$zm_server" -appdata "$scratch/zm-appdata" -contentdir "+A|$library" -httpport "$port" -nossdp \
    -v 261 -logfile "$scratch/zm-$1.log")"
}

run_minidlna() { # label
  local port
  port=$(free_port)
  compare_minidlna_conf "$scratch/minidlna.conf" "$port" zmscan0 "$library" "$scratch/minidlna-db" "$scratch/minidlna-log"
  export ZM_FILES=$files ZM_OUT="$scratch/minidlna-$1.out"
  echo "minidlna-$1: $(measure "$port" /ctl/ContentDir '1$4' '2$8' '3$B' -- \
    /usr/sbin/minidlnad -S -f "$scratch/minidlna.conf" -P "$scratch/minidlna.pid")"
}

echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(nproc) cores; $files files; minidlna $(/usr/sbin/minidlnad -V | head -1)"
run_ours cold
run_ours warm
# ZM_BENCH_NO_PEER=1 measures the media server alone (two builds of it
# compared one after the other, say).
if [ "${ZM_BENCH_NO_PEER:-}" != 1 ]; then
  run_minidlna cold
  run_minidlna warm
fi
