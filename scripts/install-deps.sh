#!/usr/bin/env bash
# Installs every package that building, testing and running meshkeep needs.
# Safe to run again: apt-get skips what is already there, and the package
# lists are refreshed only when a package is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config clang-format
  libssl-dev libcurl4-openssl-dev zlib1g-dev nlohmann-json3-dev
  prometheus-cpp-dev libfmt-dev libboost-dev libqrencode-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev python3-pytest
  curl openssl prometheus wrk nginx-light zbar-tools imagemagick
  # coverage-guided fuzzing (scripts/fuzz.sh): clang 14 and its libFuzzer
  clang libclang-rt-14-dev
  # the package test: systemd-analyze, man, dpkg-deb, lintian, and the
  # deb-systemd-helper/-invoke the maintainer scripts call
  systemd man-db dpkg-dev lintian init-system-helpers
  # host tools the daemon drives, and userspace WireGuard for tests
  iproute2 wireguard-tools iptables nftables procps util-linux wireguard-go
  # the status page's browser test and benchmark: headless Chromium driven
  # by Selenium
  chromium chromium-driver python3-selenium
  # scripts/demo.sh's port forward to a node's status page
  socat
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

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Hosts with unattended upgrades hold apt's lock for minutes at a time: wait
# for it (up to ten minutes) instead of failing at once.
apt_wait=(-o DPkg::Lock::Timeout=600)
apt-get "${apt_wait[@]}" update -qq
# nginx and prometheus are only used as tools by tests and benchmarks:
# keep their services from starting on install.
printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d.meshkeep
chmod 755 /usr/sbin/policy-rc.d.meshkeep
cleanup_policy=0
if [ ! -e /usr/sbin/policy-rc.d ]; then
  mv /usr/sbin/policy-rc.d.meshkeep /usr/sbin/policy-rc.d
  cleanup_policy=1
else
  rm -f /usr/sbin/policy-rc.d.meshkeep
fi
trap '[ "$cleanup_policy" = 1 ] && rm -f /usr/sbin/policy-rc.d' EXIT
apt-get "${apt_wait[@]}" install -y -qq --no-install-recommends "${missing[@]}"
