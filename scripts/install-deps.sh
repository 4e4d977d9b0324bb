#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the IDE need. Idempotent, and silent
# when everything is present. Needs root (or sudo) only when something is missing.
set -euo pipefail

PACKAGES=(
  g++ cmake make ccache git pkg-config
  qt6-base-dev libgl-dev libxkbcommon-dev
  nlohmann-json3-dev libcurl4-openssl-dev
  python3 python3-dev python3-venv python3-pip pybind11-dev
  libgtest-dev libgmock-dev libbenchmark-dev hyperfine
  fonts-dejavu-core fonts-symbola
  bubblewrap util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
