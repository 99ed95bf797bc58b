# Sourced by the end-to-end scripts: the processes they start (ended on
# exit), the report of a failure, polling with a limit, and the virtual X
# display with its windows. The script sets work, the work directory.

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do
    [[ -s $f ]] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }
  done
  exit 1
}

# Polls "$@" every 0.2 s until it succeeds or limit seconds have passed.
wait_for() {
  local limit=$1
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

file_has_line() { [[ -s $1 ]] && [[ $(wc -l <"$1") -ge 1 ]]; }
windows_named() { xdotool search --name "^$1\$" 2>/dev/null; }
window_count() { windows_named "$1" | wc -l; }
has_windows() { (($(window_count "$1") >= $2)); }
running() { kill -0 "$1" 2>/dev/null; }
ended() { ! running "$1"; }

# Makes the work directory afresh and goes there.
enter_work_directory() {
  rm -rf "$work"
  mkdir -p "$work"
  cd "$work" || fail "no work directory"
}

# Starts a virtual X display within limit seconds and exports its DISPLAY.
start_display() {
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>display.txt >xvfb.out 2>xvfb.err &
  pids+=($!)
  wait_for "$1" file_has_line display.txt || fail "Xvfb did not start"
  export DISPLAY=":$(head -n 1 display.txt)"
}
