#!/usr/bin/env bash
# Installs what building and testing corvane needs from Debian 12's packages, and the
# independent peers of the end-to-end tests. Extra package names given as arguments are
# installed too (scripts/goodput.sh adds its reference server and client that way).
# Idempotent and quick when everything is present; needs root (or sudo) only to install.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libgnutls28-dev zlib1g-dev libidn2-dev libfmt-dev
  clang-14 clang-format-14 libclang-rt-14-dev
  # End-to-end tests: the drivers, certificates, the peers and the packet checks.
  python3 openssl ngtcp2-client ngtcp2-server tshark chromium
  "$@"
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    echo "setup: missing packages (${missing[*]}) and no root or sudo to install them" >&2
    exit 1
  fi
fi
# Packages installed here must not start services (nginx would take port 80): a policy that
# refuses every start, for the duration of the install, unless the machine has one already.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  trap '"${sudo_cmd[@]}" rm -f "$policy"' EXIT
fi
# Through env: sudo resets the environment, so an exported variable would not reach apt-get.
# wireshark-common asks whether plain users may capture: noninteractive keeps the default (no).
apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
