#!/usr/bin/env bash
# End to end: the built loader on a virtual X display against the simulated
# collector program on a pseudo-terminal (KVL5140_DRIVER=tty:PATH). Presses
# Find and Download, answers the boxes, and checks what the collector got:
# "swap" equal to the boot image, then the request for "kernel" and nothing
# after it.
#
#   find_and_download.sh LOADER SIM BOOT_IMAGE WORK_DIR
#
# Every wait polls with an overall limit; nothing relies on a fixed delay.
set -uo pipefail

loader=$1 sim=$2 image=$3 work=$4
readonly window_title='KVL-5140 Loader'
readonly limit_start=60     # seconds for the display, the pty and the window
readonly limit_find=120     # seconds until Find has enabled Download
readonly limit_transfer=600 # seconds for the download through the pty
readonly limit_exit=60      # seconds for the loader and the collector to end
# The window's designed place and its buttons' centres, in window pixels.
readonly find_x=45 find_y=148 download_x=259 download_y=61

# shellcheck source=x_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

# Presses the default button of the box: focus it, then Return.
answer_box() {
  xdotool windowfocus "$1" && xdotool key --clearmodifiers Return
}

enter_work_directory
start_display "$limit_start"

# The collector on its pseudo-terminal; it writes what it holds when it ends.
"$sim" --files-out "$work/collector" </dev/null >sim.out 2>sim.err &
sim_pid=$!
pids+=("$sim_pid")
wait_for "$limit_start" file_has_line sim.out || fail "the collector printed no terminal"
pty=$(head -n 1 sim.out)

# The loader, tracing into log_file.txt in the work directory.
KVL5140_DRIVER="tty:$pty" QT_QPA_PLATFORM=xcb "$loader" -log >loader.out 2>loader.err &
loader_pid=$!
pids+=("$loader_pid")
wait_for "$limit_start" has_windows "$window_title" 1 || fail "no loader window"
main_window=$(windows_named "$window_title" | head -n 1)

xdotool mousemove --window "$main_window" "$find_x" "$find_y" click 1 || fail "cannot click Find"

# Download is enabled once Find is through; until then a click on it does
# nothing. The confirmation carries the form's caption: a second window.
click_download_and_look() {
  xdotool mousemove --window "$main_window" "$download_x" "$download_y" click 1 >/dev/null 2>&1
  local deadline=$((SECONDS + 2))
  while ((SECONDS < deadline)); do
    has_windows "$window_title" 2 && return 0
    sleep 0.2
  done
  return 1
}
wait_for "$limit_find" click_download_and_look || fail "no confirmation after Download"
confirmation=$(windows_named "$window_title" | grep -vx "$main_window" | head -n 1)
answer_box "$confirmation" || fail "cannot answer the confirmation"

wait_for "$limit_transfer" has_windows Information 1 || fail "no information box after the download"
answer_box "$(windows_named Information | head -n 1)" || fail "cannot answer the information box"

wait_for "$limit_exit" ended "$loader_pid" || fail "the loader did not end"
wait "$loader_pid"
status=$?
((status == 0)) || fail "the loader ended with status $status"

kill -TERM "$sim_pid"
wait_for "$limit_exit" ended "$sim_pid" || fail "the collector did not end"

cmp -s "$work/collector/swap" "$image" || fail "the collector's swap differs from the boot image"
last_request=$(tail -n 1 "$work/collector/requests.log")
[[ $last_request == "WRQ kernel" ]] || fail "last request was '$last_request', not the kernel's write request"
[[ -s log_file.txt ]] || fail "-log wrote no trace"
echo "PASS: swap verified ($(stat -c %s "$image") bytes), kernel requested last"
