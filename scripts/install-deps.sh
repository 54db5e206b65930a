#!/usr/bin/env bash
# Installs the Debian packages (and the npm packages of the interop, browser and messaging tests) that
# building and testing need. As root it installs; otherwise it prints the
# command to run and fails.
set -euo pipefail

want=(cmake g++ make pkg-config nlohmann-json3-dev libcurl4-openssl-dev libssl-dev openssl libcrypt-dev
      libgtest-dev clang libclang-rt-14-dev python3 python3-prometheus-client curl
      dpkg-dev lintian binutils adduser chromium ccache redis-server redis-sentinel haproxy)
missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Node.js may come from Debian or elsewhere; only install it when no node/npm exists.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${missing[@]}"
  else
    echo "Missing packages. Run:"
    echo "  sudo apt-get install -y ${missing[*]}"
    exit 1
  fi
fi

# The interop tests use the npm package "smpp" as a real peer.
if [ -f tests/interop/package.json ] && [ ! -d tests/interop/node_modules/smpp ]; then
  (cd tests/interop && npm ci --no-audit --no-fund --silent)
fi
# The browser tests drive Debian's chromium with playwright-core (no browser
# download: the package only brings the driver).
if [ -f tests/ui/package.json ] && [ ! -d tests/ui/node_modules/playwright-core ]; then
  (cd tests/ui && npm ci --no-audit --no-fund --silent)
fi
# The messaging tests validate the listener's OpenAPI document and check
# every answer against it (an OpenAPI 3.1 validator, ajv for JSON Schema
# 2020-12); they start the daemon and the SMSC with the interop harness.
if [ -f tests/messaging/package.json ] && [ ! -d tests/messaging/node_modules/ajv ]; then
  (cd tests/messaging && npm ci --no-audit --no-fund --silent)
fi
