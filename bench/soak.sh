#!/usr/bin/env bash
# Memory soak: PDF signing requests through one host on a fresh SoftHSM demo token, with the
# resident memory after the first 1,000 and after the last request; fails when a request fails
# or the memory grows by more than 5 % (judged over 10,000 requests or more).
#
#   bench/soak.sh [--sanitize] [REQUESTS]     (default 10000)
#
# --sanitize builds with AddressSanitizer, whose LeakSanitizer then fails the run on any leak;
# the memory is not judged then.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-rel-soak
options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [[ "${1:-}" == "--sanitize" ]]; then
    build=build-rel-soak-asan
    # Less optimisation and line tables only: a build half as long, reports with file and line.
    options+=(-DPV_SANITIZE=ON "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
              "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
    shift
fi
requests="${1:-10000}"

mkdir -p "$build"
if ! { cmake -S bench/soak -B "$build" "${options[@]}" &&
       cmake --build "$build" -j"$(nproc)" --target pvsoak; } >"$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log"
    exit 1
fi

token="$(mktemp -d)"
trap 'rm -rf "$token"' EXIT
scripts/make-demo-token.sh "$token" 123456 >/dev/null
cd "$token"
SOFTHSM2_CONF="$token/softhsm2.conf" "$OLDPWD/$build/pvsoak" \
    /usr/lib/softhsm/libsofthsm2.so 123456 "$requests"
