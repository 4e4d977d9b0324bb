#!/bin/sh
# The IDE's memory with a large project open, against the empty window, in the same run.
#
# The project: the interpreter's standard library (.py files in sorted order) copied COPIES
# times under lib00/, lib01/, ... (14 copies: about 10 000 modules), registered beforehand by
# `tarvik-cli scan`, as a project that has been open before is. The IDE is started on one of its
# modules (typing.py of the first copy) and quits once that file is on the screen, the
# registry is loaded, the start-up scan (every module hashed against its record) has ended and
# the structure panel is filled (TARVIK_QUIT_AFTER_SCAN=1: it prints its resident and peak
# memory then). The baseline is the window started without a path, quitting the same way.
# Target: the project's resident memory at most 400 MB above the empty window's.
#
# usage: bench/ide_memory.sh [path/to/tarvik] [copies]     (default build/src/tarvik/tarvik, 14;
#        tarvik-cli is taken from beside it, or from $CLI)
set -eu
TARVIK=${1:-build/src/tarvik/tarvik}
COPIES=${2:-14}
CORPUS=${CORPUS:-/usr/lib/python3.11}
CLI=${CLI:-$(dirname "$TARVIK")/../cli/tarvik-cli}
[ -x "$TARVIK" ] || { echo "no executable at $TARVIK" >&2; exit 2; }
[ -x "$CLI" ] || { echo "no tarvik-cli at $CLI (set CLI)" >&2; exit 2; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
mkdir -p "$HOME"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

PROJ="$WORK/large"
mkdir -p "$PROJ"
(cd "$CORPUS" && find . -name '*.py' -type f | LC_ALL=C sort) > "$WORK/files"
i=0
while [ "$i" -lt "$COPIES" ]; do
    dest="$PROJ/lib$(printf '%02d' "$i")"
    mkdir -p "$dest"
    (cd "$CORPUS" && tar cf - -T "$WORK/files") | (cd "$dest" && tar xf -)
    i=$((i + 1))
done
modules=$(find "$PROJ" -name '*.py' | wc -l)
"$CLI" scan "$PROJ" >/dev/null 2>&1 || { echo "tarvik-cli scan failed" >&2; exit 1; }

measure() {  # prints "resident peak" in MB
    TARVIK_QUIT_AFTER_SCAN=1 "$TARVIK" "$@" 2>/dev/null | sed -n 's/^resident: \([0-9.]*\) MB, peak: \([0-9.]*\) MB$/\1 \2/p'
}
empty=$(measure)
large=$(measure "$PROJ/lib00/typing.py")
[ -n "$empty" ] && [ -n "$large" ] || { echo "the IDE printed no memory line" >&2; exit 1; }
set -- $empty
e_rss=$1 e_peak=$2
set -- $large
l_rss=$1 l_peak=$2
echo "IDE memory, $modules modules (registry $(du -m "$PROJ/designations.json" | cut -f1) MB), registry loaded and structure filled"
printf '  %-40s %8s MB resident %8s MB peak\n' "empty window (baseline)" "$e_rss" "$e_peak"
printf '  %-40s %8s MB resident %8s MB peak\n' "large project open" "$l_rss" "$l_peak"
awk -v a="$l_rss" -v b="$e_rss" -v p="$l_peak" 'BEGIN {
    printf "  %-40s %8.1f MB  (target <= 400)\n", "resident above the empty window", a - b
    printf "  %-40s %8.1f MB\n", "peak above the empty window", p - b }'
