#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds everything and runs the whole test suite.
# The end-to-end tests start their own Xvfb and window manager.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
# Every tracked C++ file as the root .clang-format writes it.
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
# Configured for /usr, as the Debian package is: the package tests build it from this build.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPV_BUILD_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build -j"$(nproc)"
ctest --test-dir build --output-on-failure -j"$(nproc)" "$@"

# The package as Debian's tools judge it: lintian without errors or warnings (the tags that
# remain are overridden in packaging/debian/lintian-overrides, each with its reason), and the
# hardening of the installed host. Debian 12's C start files carry no control-flow protection
# marking, so no program linked there has it (/usr/bin/ls neither): that check is left out.
rm -rf build/dist
cpack --config build/CPackConfig.cmake -B build/dist
deb=$(echo build/dist/penvault-signer_*.deb)
lintian --fail-on error,warning "$deb"
rm -rf build/dist/root
dpkg-deb -x "$deb" build/dist/root
hardening-check --nocfprotection build/dist/root/usr/lib/penvault/PVSignerExtHost \
    build/dist/root/usr/lib/penvault/penvault-check

# The checking builds below are made with less optimisation and line tables only, which cuts
# their build time by a third on a small machine and still gives every report its file and line.
checking=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
          "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer, the host binary of
# the end-to-end tests included, with the saved fuzz inputs replayed by plain replayers.
# LeakSanitizer fails every test process that leaks; tests/lsan.supp says what it may ignore.
# The browsers' and the installers' tests are left out of this pass: the host answers them along
# the same paths as the other end-to-end tests, and they cost the most time on a small machine.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1"
cmake -S . -B build-asan "${checking[@]}" -DPV_BUILD_TESTS=ON -DPV_SANITIZE=ON -DPV_FUZZ=ON \
      -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build-asan -j"$(nproc)"
ctest --test-dir build-asan --output-on-failure -j"$(nproc)" \
      -E '^e2e\.test_(browser|firefox|install|package_root)$'
# Hundreds of signing requests in one host, for the leaks a single request is too short to show.
bench/soak.sh --sanitize 200

# The unit tests built with ThreadSanitizer: the token worker and the desktop's thread share the
# token manager, the relay, the listing and the log. Python cannot load a module built with it,
# so the one test that has Python load the test module is left out.
cmake -S . -B build-tsan "${checking[@]}" -DPV_BUILD_TESTS=ON -DPV_TSAN=ON \
      -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build-tsan -j"$(nproc)" --target pvtests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -j"$(nproc)" -L unit -R '^[A-Z]' \
          -E '^MockModuleProcess\.'

# The fuzz targets with clang and libFuzzer: the saved inputs, then a short search of each
# target, side by side (fuzz/README.md has the longer run).
cmake -S . -B build-fuzz "${checking[@]}" -DCMAKE_C_COMPILER=clang \
      -DCMAKE_CXX_COMPILER=clang++ -DPV_FUZZ=ON -DPV_BUILD_TESTS=OFF
cmake --build build-fuzz -j"$(nproc)" --target fuzz_frames fuzz_cert
ctest --test-dir build-fuzz/fuzz --output-on-failure
mkdir -p build-fuzz/runs
pids=()
for target in frames cert; do
    (cd build-fuzz/runs && ../../fuzz/run.sh .. "$target" 60 >"$target.log" 2>&1) &
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid" || status=1
done
for target in frames cert; do
    tail -n 3 "build-fuzz/runs/$target.log"
done
if ((status)); then
    echo "fuzzing found a crash; the input is in build-fuzz/runs" >&2
    tail -n 60 build-fuzz/runs/*.log >&2
    exit 1
fi
