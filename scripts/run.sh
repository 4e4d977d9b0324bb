#!/usr/bin/env bash
# Installs what is missing, builds, and starts the IDE (optionally on a project folder or file).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/install-deps.sh"
"$here/scripts/build.sh" --target tarvik
exec "$here/${TARVIK_BUILD_DIR:-build}/src/tarvik/tarvik" "$@"
