#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the host, makes a demo SoftHSM token and runs the
# host against it with the demo client, which prints each signature and what openssl says of it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPV_BUILD_TESTS=OFF
cmake --build build -j"$(nproc)" --target PVSignerExtHost penvault-check
scripts/make-demo-token.sh demo/token >/dev/null
python3 tools/demo.py --token demo/token --workdir demo/work "$@"
