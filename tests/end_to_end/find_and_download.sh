#!/usr/bin/env bash
# End to end: the built loader on a virtual X display against the simulated
# collector program on a pseudo-terminal (KVL5140_DRIVER=tty:PATH). Presses
# Find and Download, answers the boxes, and checks what the collector got.
# Scenarios:
#   find_and_download  "swap" equal to the boot image, then the request for
#                      "kernel" and nothing after it
#   refused_swap       the collector refuses the write request of "swap" once:
#                      the error box, the end, and the request on the wire once
#   flood              the collector talks without end from DATA block 5 on:
#                      closing the window asks whether to interrupt, No goes
#                      on, Yes ends the program within a few seconds
#
#   find_and_download.sh LOADER SIM BOOT_IMAGE WORK_DIR [SCENARIO [CLOSE_WINDOW]]
#
# CLOSE_WINDOW is a program that asks a window to close as a close box does
# (the flood needs it). Every wait polls with an overall limit; nothing relies
# on a fixed delay.
set -uo pipefail

loader=$1 sim=$2 image=$3 work=$4 scenario=${5:-find_and_download} close_window=${6:-}
readonly window_title='KVL-5140 Loader'
# Each stage has about ten times what it takes under the sanitizers, so that
# a stage that hangs is reported by name before the test's own limit is up.
readonly limit_start=15    # seconds for the display, the pty and the window
readonly limit_find=20     # seconds until Find has enabled Download
readonly limit_transfer=40 # seconds for the download through the pty
readonly limit_exit=15     # seconds for the loader and the collector to end
# During a flood each exchange lasts its header time-out and three drain
# passes of a second; the window is serviced between two exchanges.
readonly limit_flood_question=20 # seconds from the close to the question
readonly limit_flood_end=15      # seconds from Yes to the end of the program

case $scenario in
find_and_download) sim_faults=() ;;
refused_swap) sim_faults=(--fault error:wrq:swap:1) ;;
flood)
  sim_faults=(--fault flood-line:data:5)
  [[ -x $close_window ]] || { echo "FAIL: the flood needs the close-window program" >&2; exit 1; }
  ;;
*) echo "FAIL: unknown scenario $scenario" >&2; exit 1 ;;
esac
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
"$sim" --files-out "$work/collector" "${sim_faults[@]}" </dev/null >sim.out 2>sim.err &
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

# The loader has ended with status 0 and the collector has written what it holds.
end_both() {
  local limit=$1
  wait_for "$limit" ended "$loader_pid" || fail "the loader did not end"
  wait "$loader_pid"
  local status=$?
  ((status == 0)) || fail "the loader ended with status $status"
  kill -TERM "$sim_pid"
  wait_for "$limit_exit" ended "$sim_pid" || fail "the collector did not end"
  [[ -s log_file.txt ]] || fail "-log wrote no trace"
}

# How often the trace shows DATA block n built: more than once, it went out again.
data_block_built() { grep -c "^tx_stt_Write: CMD(0x34) BLK($1)"$'\t' log_file.txt 2>/dev/null; }
block_built_at_least() { (($(data_block_built "$1") >= $2)); }
# The question asked on closing: a second window with the form's caption.
question_window() { windows_named "$window_title" | grep -vx "$main_window" | head -n 1; }

case $scenario in
find_and_download)
  wait_for "$limit_transfer" has_windows Information 1 || fail "no information box after the download"
  answer_box "$(windows_named Information | head -n 1)" || fail "cannot answer the information box"
  end_both "$limit_exit"
  cmp -s "$work/collector/swap" "$image" || fail "the collector's swap differs from the boot image"
  last_request=$(tail -n 1 "$work/collector/requests.log")
  [[ $last_request == "WRQ kernel" ]] || fail "last request was '$last_request', not the kernel's write request"
  echo "PASS: swap verified ($(stat -c %s "$image") bytes), kernel requested last"
  ;;
refused_swap)
  wait_for "$limit_transfer" has_windows Error 1 || fail "no error box after the refusal"
  answer_box "$(windows_named Error | head -n 1)" || fail "cannot answer the error box"
  end_both "$limit_exit"
  swap_requests=$(grep '^WRQ swap' "$work/collector/requests.log")
  [[ $swap_requests == "WRQ swap [error]" ]] || fail "the collector got '$swap_requests', not the one refused request"
  last_request=$(tail -n 1 "$work/collector/requests.log")
  [[ $last_request == "WRQ swap [error]" ]] || fail "'$last_request' followed the refused request"
  echo "PASS: the refused write request of swap was on the wire once"
  ;;
flood)
  # Block 6 built twice: the collector floods and the link tries again.
  wait_for "$limit_transfer" block_built_at_least 6 2 || fail "the flood never held up the transfer"
  "$close_window" "$main_window" || fail "cannot close the window"
  wait_for "$limit_flood_question" has_windows "$window_title" 2 || fail "no question after the close"
  # No (Escape) goes on: the link keeps trying.
  tries=$(data_block_built 6)
  xdotool windowfocus "$(question_window)" && xdotool key --clearmodifiers Escape || fail "cannot answer No"
  wait_for "$limit_flood_question" block_built_at_least 6 $((tries + 1)) || fail "the transfer did not go on after No"
  running "$loader_pid" || fail "the loader ended after No"
  "$close_window" "$main_window" || fail "cannot close the window again"
  wait_for "$limit_flood_question" has_windows "$window_title" 2 || fail "no question after the second close"
  answer_box "$(question_window)" || fail "cannot answer Yes"
  end_both "$limit_flood_end"
  grep -q '^RRQ' "$work/collector/requests.log" && fail "a read request followed the interruption"
  echo "PASS: closing during the flood asked, No went on, Yes ended the loader"
  ;;
esac
