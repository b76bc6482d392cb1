#!/usr/bin/env bash
# Counts the instructions two builds of the media server spend on the same
# work, under callgrind: a fresh scan of the library of browse_compare.sh
# (1,000 files, made there when missing) until every file is catalogued, then
# a fixed number of BrowseDirectChildren requests on the 800-track
# "All Tracks" container, whole and in pages of 50. Instruction counts do not
# depend on what else the machine is doing, so two builds compare on a busy
# machine where wall times would not.
#
# Everything runs in a network namespace of its own, on a port from the
# system; the servers are ended by pid. Build both Release for the figures.
#
# Usage: bash tests/bench/count_builds.sh BUILD_A BUILD_B [WHOLE] [PAGES]
#   (defaults 20 whole listings, 200 pages; scratch in BUILD_B/browse-compare)
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
a=$(cd "$1" && pwd)
b=$(cd "$2" && pwd)
whole=${3:-20}
pages=${4:-200}
scratch=$b/browse-compare

command -v valgrind > /dev/null || { echo "valgrind is needed" >&2; exit 2; }
. "$top/tests/bench/build_compare_lib.sh"
bench_enter_namespace "$a" "$b" "$scratch" "$0" "$@"
bench_inside "$scratch"

# Sends COUNT Browse requests of the container at a path of titles, each
# asking for REQUESTED children, one after the other on fresh connections.
browse_requests() {
  python3 - "$port" "$1" "$2" <<'PY'
import http.client, sys, xml.etree.ElementTree as ET
port, count, requested = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def browse(object_id, n):
    body = ('<?xml version="1.0" encoding="utf-8"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body><u:Browse '
            'xmlns:u="urn:schemas-upnp-org:service:ContentDirectory:1"><ObjectID>%s</ObjectID>'
            '<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex>'
            '<RequestedCount>%d</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>'
            % (object_id, n))
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    c.request("POST", "/ContentDirectory/Control", body, {
        "Content-Type": 'text/xml; charset="utf-8"',
        "SOAPACTION": '"urn:schemas-upnp-org:service:ContentDirectory:1#Browse"'})
    answer = c.getresponse()
    data = answer.read()
    if answer.status != 200:
        sys.exit("Browse of %s answered %d" % (object_id, answer.status))
    return data
def children(object_id):
    root = ET.fromstring(browse(object_id, 0))
    result = root.find(".//Result").text
    didl = ET.fromstring(result)
    return [(e.get("id"), e.findtext("{http://purl.org/dc/elements/1.1/}title")) for e in didl]
current = "0"
for title in ("Music", "All Tracks"):
    found = [i for i, t in children(current) if t == title]
    if not found:
        sys.exit("no container %r below %s" % (title, current))
    current = found[0]
for _ in range(count):
    browse(current, requested)
PY
}

# Instructions of one dump of a callgrind output file.
instructions() {
  awk '/^summary:/ { print $2 }' "$1"
}

measure() {
  local name=$1 build=$2 run="$scratch/count-$1"
  rm -rf "$run"
  mkdir -p "$run"
  valgrind --tool=callgrind --callgrind-out-file="$run/callgrind.out" \
    "$build/server/zavrelmediaserver" -appdata "$run" -contentdir "+A|$media" -httpport "$port" -nossdp \
    stdout -v 261 > "$run.out" 2>&1 &
  server_pid=$!
  if ! wait_scanned "$run.out" "$run/db/zavrel.db" 12000 0.1; then
    echo "$name: the scan did not finish" >&2
    exit 2
  fi
  callgrind_control --dump=scan "$server_pid" > /dev/null 2>&1
  browse_requests "$whole" 0
  callgrind_control --dump=whole "$server_pid" > /dev/null 2>&1
  browse_requests "$pages" 50
  callgrind_control --dump=pages "$server_pid" > /dev/null 2>&1
  stop_server
  local scan whole_i pages_i
  scan=$(instructions "$run/callgrind.out.1")
  whole_i=$(instructions "$run/callgrind.out.2")
  pages_i=$(instructions "$run/callgrind.out.3")
  echo "label=$name files=$files scan_instructions=$scan whole_listings=$whole whole_instructions=$whole_i" \
    "pages=$pages pages_instructions=$pages_i"
}

echo "# $(date -u +%Y-%m-%dT%H:%M:%SZ); A=$a B=$b"
measure A "$a"
measure B "$b"
