#!/usr/bin/env bash
# Measures what a hostile SortCriteria costs the media server and MiniDLNA
# (Debian's minidlna) side by side in one run: a Search of every track
# whose SortCriteria repeats "+dc:title," 20,000 times, sent by 8 clients
# at once, and then an ordinary "+dc:title" Search the same way. For each
# server it prints the wall time of the slowest of the 8 answers, their
# status, and the processor seconds the server process used for them (from
# /proc/<pid>/stat).
#
# Both servers run in a network namespace of their own (made with unshare)
# and the clients in a second one, joined by a veth pair. The library is
# one short MP3 made with ffmpeg and copied under 50 names. Scratch folders
# lie under the build tree, ports come from the system, and every process
# started here is ended by pid. Built Release for the figures.
#
# Usage: bash tests/bench/compare_sort_minidlna.sh
set -euo pipefail
source "$(dirname "$0")/minidlna_compare_lib.sh"
compare_enter "$0" zavrelmediaserver http_load -- "$@"
cd "$top"
tracks=50
compare_network zmsort 10.78.1.1 10.78.1.2
address=$compare_address

scratch="$top/$build/compare-sort-scratch"
rm -rf "$scratch"
mkdir -p "$scratch/media" "$scratch/minidlna-db" "$scratch/minidlna-log" "$scratch/zm-appdata" "$scratch/zm-db"
ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=1" -b:a 32k "$scratch/one.mp3"
for i in $(seq -w 1 "$tracks"); do cp "$scratch/one.mp3" "$scratch/media/Track $i.mp3"; done

zm_port=$(free_port)
peer_port=$(free_port)
while [ "$peer_port" = "$zm_port" ]; do peer_port=$(free_port); done

compare_minidlna_conf "$scratch/minidlna.conf" "$peer_port" zmsort0 "A,$scratch/media" "$scratch/minidlna-db" \
  "$scratch/minidlna-log"
compare_spawn /usr/sbin/minidlnad -S -R -f "$scratch/minidlna.conf" -P "$scratch/minidlna.pid" > "$scratch/minidlna.out" 2>&1
peer_pid=$compare_last_pid
compare_spawn "$build/server/zavrelmediaserver" -appdata "$scratch/zm-appdata" -dbdir "$scratch/zm-db" -contentdir "+A|$scratch/media" \
  -httpport "$zm_port" -logfile "$scratch/zm.log" > "$scratch/zm.out" 2>&1
zm_pid=$compare_last_pid

# Sends the Search to host:port path with the order, clients at once; prints
# the slowest answer's seconds and the statuses. Waits first (bounded) until
# the server's Search finds every track.
cat > "$scratch/search.py" <<'PY'
import http.client, re, sys, threading, time
host, port, path, order, clients, tracks = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5]), sys.argv[6]
def body(sort):
    return ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:Search xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ContainerID>0</ContainerID>'
            '<SearchCriteria>upnp:class derivedfrom &quot;object.item.audioItem&quot;</SearchCriteria><Filter>*</Filter>'
            '<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria>%s</SortCriteria>'
            '</u:Search></s:Body></s:Envelope>' % sort).encode()
def post(data, timeout=600):
    c = http.client.HTTPConnection(host, port, timeout=timeout)
    c.request("POST", path, data, {"SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Search"',
                                   "Content-Type": 'text/xml; charset="utf-8"'})
    r = c.getresponse()
    return r.status, r.read()
for _ in range(200):
    try:
        status, data = post(body(""), 10)
        m = re.search(rb"<TotalMatches>(\d+)</TotalMatches>", data)
        if m and m.group(1).decode() == tracks:
            break
    except OSError:
        pass
    time.sleep(0.3)
sort = {"hostile": "+dc:title," * 20000, "plain": "+dc:title"}[order]
results = []
def one():
    start = time.monotonic()
    try:
        status, _ = post(body(sort))
    except OSError as error:
        status = str(error)
    results.append((time.monotonic() - start, status))
threads = [threading.Thread(target=one) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
print("%.3f %s" % (max(r[0] for r in results), ",".join(sorted(set(str(r[1]) for r in results)))))
PY

cpu_seconds() {
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}
echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ) $(nproc) cores; $tracks tracks; ours on $zm_port, minidlna $(/usr/sbin/minidlnad -V | head -1) on $peer_port"
for order in plain hostile; do
  for server in ours minidlna; do
    if [ "$server" = ours ]; then pid=$zm_pid port=$zm_port path=/ContentDirectory/Control
    else pid=$(cat "$scratch/minidlna.pid" 2>/dev/null || echo "$peer_pid") port=$peer_port path=/ctl/ContentDir; fi
    # The first call waits until every track is found, then measures.
    in_client python3 "$scratch/search.py" "$address" "$port" "$path" plain 1 "$tracks" > /dev/null
    before=$(cpu_seconds "$pid")
    result=$(in_client python3 "$scratch/search.py" "$address" "$port" "$path" "$order" 8 "$tracks")
    after=$(cpu_seconds "$pid")
    echo "$server sort=$order clients=8 slowest_s=${result% *} status=${result#* } cpu_s=$(awk -v a="$before" -v b="$after" 'BEGIN { printf "%.2f", b - a }')"
  done
done
