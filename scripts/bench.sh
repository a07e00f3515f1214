#!/usr/bin/env bash
# Builds the host and the benchmarks (Release, in build-bench), makes a SoftHSM2 demo token and
# runs every benchmark against the floors measured in the same run, once on all cores and once
# pinned to two; the figures go to bench/RESULTS.md. Arguments go to bench/run_bench.py
# (--quick: a short run that checks the harness, with figures not worth keeping; --pass all or
# --pass 2cores: one of the two). PV_BENCH_JOBS limits the build's jobs on a shared machine.
# Not part of the test suite: nothing here runs in CI.
#
#   scripts/bench.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${PV_BENCH_BUILD:-build-bench}

scripts/install-deps.sh
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DPV_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j"${PV_BENCH_JOBS:-$(nproc)}" --target PVSignerExtHost pvbench_core \
    pvbench_client pvbench_xwatch pvbench_echo_host pvbench_p11_floor pvbench_wx_floor pvmockp11
scripts/make-demo-token.sh "$BUILD/bench-token" >/dev/null
python3 bench/run_bench.py --build "$BUILD" --token "$BUILD/bench-token" --out bench/RESULTS.md "$@"
