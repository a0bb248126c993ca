#!/usr/bin/env bash
# Runs the libFuzzer programs of a fuzz build tree, each for FUZZ_SECONDS, on
# a working corpus seeded from fuzz/corpus/<name>. New findings land in
# <build>/artifacts/<name>/; copy a mended crash input into fuzz/corpus/<name>
# so the replay test keeps it mended.
# FUZZ_FLAGS adds libFuzzer flags, e.g. "-len_control=0 -timeout=3" to try
# long inputs at once, where a super-linear parser shows as a time-out.
# Usage: fuzz/run.sh <build-dir> [name...]   (no names: every fuzzer)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$1; shift
seconds=${FUZZ_SECONDS:-30}
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$here"/*_fuzz.cpp; do n=$(basename "$f" _fuzz.cpp); names+=("$n"); done
fi
status=0
for n in "${names[@]}"; do
  work="$build/corpus/$n"; art="$build/artifacts/$n"
  mkdir -p "$work" "$art"
  echo "== fuzz_$n for ${seconds}s"
  if ! "$build/fuzz/fuzz_$n" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="${FUZZ_MAX_LEN:-65536}" -dict="$here/dict/$n.dict" -artifact_prefix="$art/" \
      -print_final_stats=1 ${FUZZ_FLAGS:-} "$work" "$here/corpus/$n" 2>"$build/fuzz_$n.log"; then
    echo "fuzz_$n found a fault (see $build/fuzz_$n.log and $art/)"
    tail -n 30 "$build/fuzz_$n.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/fuzz_$n.log" || true
  fi
done
exit $status
