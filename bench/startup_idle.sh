#!/bin/sh
# Side-by-side start-up on one large file: the time from starting the program on typing.py
# (the standard library's, about 3 400 lines, copied alone into a fresh folder for every run)
# until its window is on the screen, for the IDE and for IDLE (Debian's idle-python3.11) as
# the baseline, measured the same way for both in the same run: an X client polls for a
# visible window whose title names the file. Each program runs RUNS times, alternating; the
# medians and their ratio are printed.
#
# Needs an X display: DISPLAY as given, else a private Xvfb on display 99 (override with
# XVFB_DISPLAY). Without idle-python3.11 the IDLE half is skipped with a note.
#
# usage: bench/startup_idle.sh [path/to/tarvik] [runs]     (default build/src/tarvik/tarvik, 5)
set -eu
TARVIK=${1:-build/src/tarvik/tarvik}
RUNS=${2:-5}
SOURCE=${SOURCE:-/usr/lib/python3.11/typing.py}
[ -x "$TARVIK" ] || { echo "no executable at $TARVIK" >&2; exit 2; }
[ -f "$SOURCE" ] || { echo "no $SOURCE to start on" >&2; exit 2; }
command -v xdotool >/dev/null || { echo "skipped: xdotool is not installed" >&2; exit 0; }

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
# titled with the file's name exists; the program is then ended.
one() {
    dir="$WORK/run$$_$(now_ms)/alone"
    mkdir -p "$dir"
    cp "$SOURCE" "$dir/typing.py"
    t0=$(now_ms)
    "$@" "$dir/typing.py" >/dev/null 2>&1 &
    pid=$!
    while ! xdotool search --onlyvisible --name 'typing\.py' >/dev/null 2>&1; do
        if ! kill -0 "$pid" 2>/dev/null; then echo "n/a"; return; fi
        if [ $(($(now_ms) - t0)) -gt 60000 ]; then break; fi
    done
    t1=$(now_ms)
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null || true
    echo $((t1 - t0))
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "n/a"}'; }

IDLE=$(command -v idle-python3.11 || true)
: >"$WORK/ide"
: >"$WORK/idle"
for i in $(seq "$RUNS"); do
    one "$TARVIK" >>"$WORK/ide"
    [ -n "$IDLE" ] && one "$IDLE" >>"$WORK/idle"
done
ide=$(median <"$WORK/ide")
LINES=$(wc -l <"$SOURCE")

echo "start-up on typing.py ($LINES lines) until the window is visible (median of $RUNS, DISPLAY $DISPLAY)"
printf '  %-28s %8s ms\n' "Wrenfold IDE" "$ide"
if [ -z "$IDLE" ]; then
    echo "  IDLE (baseline): skipped, idle-python3.11 is not installed (apt-get install idle-python3.11)"
    exit 0
fi
idle=$(median <"$WORK/idle")
printf '  %-28s %8s ms (baseline)\n' "IDLE (idle-python3.11)" "$idle"
awk -v a="$ide" -v b="$idle" 'BEGIN { if (b > 0) printf "  ratio IDE / IDLE             %8.2f\n", a / b }'
