#!/bin/sh
# Time from process start to the main window's first paint, without a project and with a
# 700-module project (the standard library's .py files in sorted order, topped up from
# dist-packages when the library has fewer than 700, copied into a temporary folder). The program prints the figure itself when TARVIK_QUIT_AFTER_PAINT=1 (it quits right
# after that paint); each case runs RUNS times and the median is printed. A throw-away HOME keeps
# the real ~/.tarvik_ui.json untouched.
#
# Cases with the project: "cold" is its first open (no designations.json: every module is
# parsed and registered by the start-up scan); "warm" opens it again (registry read, every
# module hashed for staleness). The scan itself runs after the first paint, on a worker.
#
# usage: bench/startup.sh [path/to/tarvik] [runs]     (default build/src/tarvik/tarvik, 7;
#        tarvik-cli is taken from beside it, or from $CLI)
set -eu
TARVIK=${1:-build/src/tarvik/tarvik}
RUNS=${2:-7}
CORPUS=${CORPUS:-/usr/lib/python3.11}
EXTRA=${EXTRA:-/usr/lib/python3/dist-packages}
[ -x "$TARVIK" ] || { echo "no executable at $TARVIK" >&2; exit 2; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
mkdir -p "$HOME"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export TARVIK_QUIT_AFTER_PAINT=1

PROJ="$WORK/proj700"
mkdir -p "$PROJ"
copy_from() {  # folder, how many, target subfolder
    (cd "$1" && find . -name '*.py' -type f | sort | head -n "$2") | while read -r f; do
        mkdir -p "$PROJ/$3/$(dirname "$f")"
        cp "$1/$f" "$PROJ/$3/$f"
    done
}
copy_from "$CORPUS" 700 .
HAVE=$(find "$PROJ" -name '*.py' | wc -l)
[ "$HAVE" -ge 700 ] || [ ! -d "$EXTRA" ] || copy_from "$EXTRA" $((700 - HAVE)) site
MODULES=$(find "$PROJ" -name '*.py' | wc -l)
LINES=$(find "$PROJ" -name '*.py' -exec cat {} + | wc -l)

# One run: the program's own "first paint: N ms since process start" figure.
one() {
    "$TARVIK" "$@" 2>/dev/null | sed -n 's/^first paint: \([0-9.]*\) ms.*/\1/p'
}
median() { sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "n/a"}'; }

# The program quits right after its paint, long before its scan could write a registry, so the
# reopened case gets its registry from tarvik-cli. The cases take turns, so a slow spell of the
# machine weighs on all of them alike.
CLI=${CLI:-$(dirname "$TARVIK")/../cli/tarvik-cli}
[ -x "$CLI" ] || { echo "no tarvik-cli at $CLI" >&2; exit 2; }
WARM="$WORK/proj700_registered"
cp -r "$PROJ" "$WARM"
"$CLI" scan "$WARM" >/dev/null
[ -f "$WARM/designations.json" ] || { echo "tarvik-cli scan wrote no registry" >&2; exit 2; }
REGISTRY_KB=$(( $(wc -c < "$WARM/designations.json") / 1024 ))
: > "$WORK/none"; : > "$WORK/cold"; : > "$WORK/warm"
for i in $(seq "$RUNS"); do
    one >> "$WORK/none"
    rm -f "$PROJ/designations.json"
    one "$PROJ" >> "$WORK/cold"
    one "$WARM" >> "$WORK/warm"
done
none=$(median < "$WORK/none")
cold=$(median < "$WORK/cold")
warm=$(median < "$WORK/warm")

echo "start-up to first paint (median of $RUNS, platform $QT_QPA_PLATFORM)"
printf '  %-36s %8s ms (baseline)\n' "no project" "$none"
printf '  %-36s %8s ms  (%s lines; registry built)\n' "$MODULES-module project, first open" "$cold" "$LINES"
printf '  %-36s %8s ms  (%s KiB registry read, modules hashed)\n' "$MODULES-module project, reopened" "$warm" "$REGISTRY_KB"
# The start-up scan runs on a worker after the window is up, so both project cases should
# paint about as soon as the empty window does.
ratio() { awk -v a="$1" -v b="$none" 'BEGIN { if (b > 0 && a != "n/a") printf "%.2fx", a / b; else print "n/a" }'; }
printf '  first open / no project: %s, reopened / no project: %s (target <= 1.2x)\n' "$(ratio "$cold")" "$(ratio "$warm")"
