#!/bin/sh
# Side-by-side start-up on one large file: the time from starting the program on typing.py
# (the standard library's, about 3 400 lines, copied alone into a fresh folder for every run)
# until its window is on the screen, for the IDE and for IDLE (Debian's idle-python3.11) as
# the baseline, measured the same way for both in the same run: an X client polls for a
# visible window of the program. Each program runs RUNS times, alternating; the medians and
# their ratios are printed.
#
# Two figures are taken for the IDE: "window visible" (any window of it) and "file's text
# shown" (its window is visible and has painted typing.py's first screen, coloured; the program
# writes the file named by TARVIK_SHOWN_MARK at that paint, and the same polling loop that
# looks for the window looks for that file, so both programs are timed alike). IDLE's window
# appears with the file in it, so its one figure is both. The target for the second ratio is
# 0.5 or below.
#
# Needs an X display: DISPLAY as given, else a private Xvfb on display 99 (override with
# XVFB_DISPLAY). Without idle-python3.11 the IDLE half is skipped with a note.
#
# With TARVIK_STARTUP_TRACE=1 the IDE's own stage figures of every run (milliseconds since the
# process started, and the CPU time its main thread had used by then and the page faults so far,
# which a loaded machine hardly moves) are averaged and printed after the two medians.
#
# usage: bench/startup_idle.sh [path/to/tarvik] [runs]     (default build/src/tarvik/tarvik, 5)
set -eu
TARVIK=${1:-build/src/tarvik/tarvik}
RUNS=${2:-5}
SOURCE=${SOURCE:-/usr/lib/python3.11/typing.py}
POLL_S=${POLL_S:-0.002}
POLLER=$(dirname "$0")/startup_poll.py
[ -x "$TARVIK" ] || { echo "no executable at $TARVIK" >&2; exit 2; }
[ -f "$SOURCE" ] || { echo "no $SOURCE to start on" >&2; exit 2; }
command -v python3 >/dev/null || { echo "skipped: python3 is not installed" >&2; exit 0; }

WORK=$(mktemp -d)
XPID=""
cleanup() {
    [ -n "$XPID" ] && kill "$XPID" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
export HOME="$WORK/home"
mkdir -p "$HOME"
unset QT_QPA_PLATFORM TARVIK_QUIT_AFTER_PAINT

if [ -z "${DISPLAY:-}" ]; then
    command -v Xvfb >/dev/null || { echo "skipped: no DISPLAY and no Xvfb" >&2; exit 0; }
    export DISPLAY=":${XVFB_DISPLAY:-99}"
    Xvfb "$DISPLAY" -screen 0 1600x1000x24 >/dev/null 2>&1 &
    XPID=$!
    sleep 1
fi

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Starts "$@" on a fresh copy of the file and prints the milliseconds until a visible window
# whose title matches $1 exists, then, for $2 = ide, until the program has also written its
# mark (its window painted with the file's text). The program is then ended.
one() {
    first=$1
    kind=$2
    shift 2
    dir="$WORK/run$$_$(now_ms)/alone"
    mkdir -p "$dir"
    cp "$SOURCE" "$dir/typing.py"
    mark="$dir/../shown"
    # The poller (startup_poll.py) starts the program and looks for its window, and for the
    # IDE its mark, in one process: IDLE knows nothing of the mark, and its window comes with
    # the file in it, so its one figure is both.
    if [ "$kind" = idle ]; then mark=-; fi
    STDERR_FILE="$dir/../stderr" python3 "$POLLER" "$first" "$mark" "$POLL_S" "$@" "$dir/typing.py"
    if [ "$kind" = ide ]; then grep '^startup: ' "$dir/../stderr" >>"$WORK/stages" || true; fi
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "n/a"}'; }
col() { awk -v c="$1" '{print $c}'; }

IDLE=$(command -v idle-python3.11 || true)
: >"$WORK/ide"
: >"$WORK/stages"
: >"$WORK/idle"
for i in $(seq "$RUNS"); do
    one 'typing\.py|Wrenfold IDE' ide "$TARVIK" >>"$WORK/ide"
    [ -n "$IDLE" ] && one 'typing\.py' idle "$IDLE" >>"$WORK/idle"
done
ide_window=$(col 1 <"$WORK/ide" | median)
ide_file=$(col 2 <"$WORK/ide" | median)
LINES=$(wc -l <"$SOURCE")

echo "start-up on typing.py ($LINES lines), median of $RUNS, the two programs taking turns, DISPLAY $DISPLAY"
printf '  %-40s %8s ms\n' "Wrenfold IDE, window visible" "$ide_window"
printf '  %-40s %8s ms\n' "Wrenfold IDE, file's text shown coloured" "$ide_file"
if [ -s "$WORK/stages" ]; then
    echo "  the IDE's stages, mean of $RUNS (ms since the process started; main thread's CPU ms and page faults by then):"
    sed -E 's/^startup: (.*[^ ]) +([0-9.]+) ms, +([0-9.]+) ms cpu, +([0-9]+) page faults$/\1|\2|\3|\4/' "$WORK/stages" | awk -F'|' '
        !($1 in n) { order[++count] = $1 }
        { n[$1]++; wall[$1] += $2; cpu[$1] += $3; faults[$1] += $4 }
        END {
            for (i = 1; i <= count; i++) {
                s = order[i]
                printf "    %-24s %8.1f ms %8.1f ms cpu %7.0f page faults\n", s, wall[s] / n[s], cpu[s] / n[s], faults[s] / n[s]
            }
        }'
fi
if [ -z "$IDLE" ]; then
    echo "  IDLE (baseline): skipped, idle-python3.11 is not installed (apt-get install idle-python3.11)"
    exit 0
fi
idle=$(col 1 <"$WORK/idle" | median)
printf '  %-40s %8s ms (baseline)\n' "IDLE (idle-python3.11), window with file" "$idle"
awk -v a="$ide_window" -v f="$ide_file" -v b="$idle" 'BEGIN {
    if (b > 0) {
        printf "  ratio window visible / IDLE              %8.2f\n", a / b
        printf "  ratio file text shown / IDLE             %8.2f  (target <= 0.50)\n", f / b
    }
}'
