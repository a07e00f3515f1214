#!/usr/bin/env bash
# Fuzzes one target for a while: fuzz/run.sh BUILD_DIR TARGET SECONDS [libFuzzer options...]
# New inputs go to a scratch corpus beside the seeds; a crash input is left in the working
# directory as crash-<sha1> (libFuzzer's name) and the script fails.
set -euo pipefail
build="$1" target="$2" seconds="$3"
shift 3
here="$(cd "$(dirname "$0")" && pwd)"
scratch="$build/fuzz-corpus/$target"
mkdir -p "$scratch"
inputs=("$scratch" "$here/corpus/$target")
# Request frames must be able to grow to deep nesting and long member lists (the regressions
# hold such frames of several hundred KiB); certificates are small.
limits=()
[[ "$target" == frames ]] && limits=(-max_len=1048576)
[[ -d "$here/regressions/$target" ]] && inputs+=("$here/regressions/$target")
exec "$build/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "${limits[@]}" "$@" "${inputs[@]}"
