#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer + ASan + UBSan), writes their seed corpora from the
# tests' builders and runs each one for a bounded time. Any crash, leak, timeout or out-of-memory
# fails the run.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]     (default 60 s, every target)
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/install_missing.sh
install_missing clang libclang-rt-dev cmake

secs="${1:-60}"
shift || true
dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -DNPU_FUZZ=ON -DNPU_BUILD_TESTS=OFF -DNPU_BUILD_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Only the fuzzers: the shared library is not linked against the clang sanitizer runtimes.
cmake --build "$dir" -j "$(nproc)" --target npu_fuzzers

corpus="$dir/corpus"
"$dir/fuzz/fuzz_seed_corpus" "$corpus"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {
  local t=$1
  mkdir -p "$corpus/$t" "$dir/findings/$t"
  # A compilation is slower than a read: its hang limit and input size are its own. Its heap is
  # capped as a 32-bit device's is: a larger block is refused (nothrow forms get null), which
  # the compiler must answer with a status.
  local limits=(-timeout=10 -malloc_limit_mb=1024)
  local asan=$ASAN_OPTIONS
  if [ "$t" = fuzz_compile_graph ]; then
    limits=(-timeout=20 -max_len=65536 -malloc_limit_mb=2048)
    asan=$ASAN_OPTIONS:allocator_may_return_null=1:max_allocation_size_mb=1024
  fi
  ASAN_OPTIONS=$asan "$dir/fuzz/$t" -max_total_time="$secs" -rss_limit_mb=2048 "${limits[@]}" \
    -artifact_prefix="$dir/findings/$t/" -print_final_stats=1 "$corpus/$t" >"$dir/logs/$t.log" 2>&1
}

# Each target keeps its own time; they run side by side, one per core with one core left over,
# so the stage takes one or two target times instead of one per target. Each target's log is
# printed whole once it ends.
jobs_at_once=$(( $(nproc) - 1 ))
[ "$jobs_at_once" -ge 1 ] || jobs_at_once=1
mkdir -p "$dir/logs"
failed=()
for ((i = 0; i < ${#targets[@]}; i += jobs_at_once)); do
  batch=("${targets[@]:i:jobs_at_once}")
  pids=()
  for t in "${batch[@]}"; do
    run_target "$t" &
    pids+=($!)
  done
  for k in "${!batch[@]}"; do
    t=${batch[$k]}
    rc=0
    wait "${pids[$k]}" || rc=$?
    echo "== fuzz: $t for ${secs}s (exit $rc)"
    tail -n 12 "$dir/logs/$t.log"
    if [ "$rc" -ne 0 ]; then
      failed+=("$t")
      tail -n 60 "$dir/logs/$t.log"
    fi
  done
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs under $dir/findings/)" >&2
  exit 1
fi
