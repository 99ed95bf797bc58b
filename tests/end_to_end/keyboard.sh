#!/usr/bin/env bash
# End to end: the built loader on a virtual X display, against the simulated
# collector in-process, driven from the keyboard alone and started with Qt's
# own options among its words, which the program ignores:
#   - the window appears although "-platform bogus" and "-display :99" are there;
#   - Space right after the start runs Find;
#   - Return and keypad Enter after a search run Find again;
#   - Tab to Download and Return ask for the confirmation, Escape answers No;
#   - Tab to Exit and Return end the program with status 0.
# Each Find shows in the trace file that "-log" asks for: it is made afresh
# by every search, so the test removes it and waits for it to come back.
#
#   keyboard.sh LOADER WORK_DIR
#
# Every wait polls with an overall limit; nothing relies on a fixed delay.
set -uo pipefail

loader=$(readlink -f "$1") work=$2
readonly window_title='KVL-5140 Loader'
readonly step_limit=30 # seconds for each step

# shellcheck source=x_session.sh
source "$(dirname "${BASH_SOURCE[0]}")/x_session.sh"

traced() { [[ -s log_file.txt ]]; }
traced_or_ended() { traced || ended "$loader_pid"; }
shown_or_ended() { has_windows "$window_title" 1 || ended "$loader_pid"; }
box_gone() { ! has_windows "$window_title" 2; }

# Types key into the main window, where the focus is.
type_key() {
  running "$loader_pid" || fail "the loader ended before $1"
  xdotool windowfocus --sync "$main_window" && xdotool key --clearmodifiers "$1"
}

# Types key and waits for the search that it is to start.
search_with() {
  rm -f log_file.txt
  type_key "$1" || fail "cannot type $1"
  wait_for "$step_limit" traced_or_ended
  traced || fail "$1 did not run Find$(ended "$loader_pid" && echo ': the loader ended')"
}

enter_work_directory
start_display "$step_limit"
[[ $DISPLAY != :99 ]] || fail "the virtual display is the one the command line names"

KVL5140_DRIVER=sim QT_QPA_PLATFORM=xcb "$loader" -platform bogus -display :99 -log >loader.out 2>loader.err &
loader_pid=$!
pids+=("$loader_pid")
wait_for "$step_limit" shown_or_ended || fail "no loader window"
running "$loader_pid" || fail "the loader ended at the start"
main_window=$(windows_named "$window_title" | head -n 1)

search_with space
search_with Return
search_with KP_Enter

type_key Tab
type_key Return
wait_for "$step_limit" has_windows "$window_title" 2 || fail "Return on Download asked nothing"
confirmation=$(windows_named "$window_title" | grep -vx "$main_window" | head -n 1)
xdotool windowfocus --sync "$confirmation" && xdotool key --clearmodifiers Escape || fail "cannot answer No"
wait_for "$step_limit" box_gone || fail "the confirmation stayed"

type_key Tab
type_key Return
wait_for "$step_limit" ended "$loader_pid" || fail "Return on Exit did not end the loader"
wait "$loader_pid"
status=$?
((status == 0)) || fail "the loader ended with status $status"
echo "PASS: window shown despite Qt's options; Space, Return and Enter ran Find; Return pressed Download and Exit"
