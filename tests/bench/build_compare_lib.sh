# Shared by the scripts that measure two builds of the media server on the
# library of browse_compare.sh; sourced, not run.

# Makes the library when missing, then runs the calling script again inside a
# network namespace of its own (ZM_BENCH_INSIDE=1 there). Returns only when
# already inside. Usage: bench_enter_namespace BUILD_A BUILD_B SCRATCH SCRIPT ARGS...
bench_enter_namespace() {
  local a=$1 b=$2 scratch=$3 script=$4
  shift 4
  [ "${ZM_BENCH_INSIDE:-}" = 1 ] && return 0
  if [ ! -f "$scratch/media/.complete" ]; then
    echo "making the library with browse_compare.sh first" >&2
    bash "$(dirname "${BASH_SOURCE[0]}")/browse_compare.sh" "$a" "$b" "$scratch" >/dev/null
  fi
  if [ "$(id -u)" -eq 0 ]; then
    exec env ZM_BENCH_INSIDE=1 unshare --net bash "$script" "$@"
  fi
  exec env ZM_BENCH_INSIDE=1 unshare --map-root-user --net bash "$script" "$@"
}

# Inside the namespace: loopback up, the library's media and file count, a
# port from the system, and the server's stop on exit.
bench_inside() {
  local scratch=$1
  ip link set lo up
  media="$scratch/media"
  files=$(find "$media" -type f ! -name .complete | wc -l)
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  server_pid=""
  trap stop_server EXIT
}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}

# Items in the catalogue file $1 (0 while it cannot be read).
catalogued() {
  python3 -c 'import sqlite3,sys; print(sqlite3.connect("file:"+sys.argv[1]+"?mode=ro", uri=True, timeout=5).execute("SELECT count(*) FROM Item").fetchone()[0])' "$1" 2>/dev/null || echo 0
}

# Waits until the server's output $1 says the scan of the library is done and
# the catalogue $2 holds every file: at most TRIES polls STEP seconds apart.
# Returns 0 when scanned.
wait_scanned() {
  local out=$1 db=$2 tries=$3 step=$4
  for _ in $(seq 1 "$tries"); do
    if grep -q "LOG_SCAN: done scanning $media" "$out" 2>/dev/null && [ "$(catalogued "$db")" -ge "$files" ]; then
      return 0
    fi
    sleep "$step"
  done
  return 1
}
