#!/usr/bin/env bash
# Installs every package the build and the tests need on Debian 12. Does nothing when they are all there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libboost-log1.81-dev libboost-thread1.81-dev libboost-json1.81-dev
  libboost-regex1.81-dev libboost-filesystem1.81-dev libboost-locale1.81-dev
  libboost-system1.81-dev libboost-date-time1.81-dev libboost-atomic1.81-dev libboost-chrono1.81-dev
  libssl-dev openssl curl libsqlite3-dev sqlite3 unixodbc unixodbc-dev libcurl4-openssl-dev
  libgtest-dev libgmock-dev googletest
  python3 python3-cryptography iproute2 rsyslog
  libldap-dev slapd libxml2-dev
  chromium chromium-driver strace stress-ng faketime
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
