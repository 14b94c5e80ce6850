#!/usr/bin/env bash
# Builds the client for the benchmark's fixture site and the floor program, then runs every
# comparison (bench/bench.py) and writes the report to docs/benchmarks.md.
#   bench/run.sh                      # full run: 10 start-ups each, 3 idle windows of 10 s
#   BENCH_RUNS=3 BENCH_IDLE_ROUNDS=1 BENCH_OUT=/tmp/b.md bench/run.sh   # a quick check
# Environment: BENCH_PORT (fixture site port, default 47710), BENCH_RUNS, BENCH_IDLE_ROUNDS,
# BENCH_OUT (report file; default docs/benchmarks.md).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$root/build/bench"
port=${BENCH_PORT:-47710}

if [[ $(id -u) -eq 0 ]]; then
  "$root/scripts/install-deps.sh"
fi

# Release builds take https sites only; the fixture site is plain http on 127.0.0.1, so this
# build uses RelWithDebInfo with the Release optimisation (-O3) and keeps symbols for
# profiling. Sizes are measured stripped.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" -DBUILD_TESTING=OFF \
      -DTAVIMO_BACKEND=gtk -DSITE_URL="http://127.0.0.1:$port" -DQQ_AUTH_DOMAIN=localhost >/dev/null
cmake --build "$build" -j2 --target tavimo

# shellcheck disable=SC2046
cc -std=c11 -O2 -Wall -Wextra -Werror -o "$build/floor" "$root/bench/floor.c" \
   $(pkg-config --cflags --libs webkit2gtk-4.1)

# playwright-core for the headless Chromium part, outside the source tree.
npm_dir="$build/npm"
if [[ ! -d "$npm_dir/node_modules/playwright-core" ]]; then
  mkdir -p "$npm_dir"
  cp "$root/tests/script/package.json" "$root/tests/script/package-lock.json" "$npm_dir/"
  (cd "$npm_dir" && npm ci --no-audit --no-fund >/dev/null)
fi

windows_exe=()
if [[ -f "$root/build/windows-cross/src/tavimo.exe" ]]; then
  windows_exe=(--windows-exe "$root/build/windows-cross/src/tavimo.exe")
fi

exec python3 "$root/bench/bench.py" --client "$build/src/tavimo" --floor "$build/floor" \
  --port "$port" --runs "${BENCH_RUNS:-10}" --idle-rounds "${BENCH_IDLE_ROUNDS:-3}" \
  --node-path "$npm_dir/node_modules" --logdir "$build/logs" \
  --out "${BENCH_OUT:-$root/docs/benchmarks.md}" "${windows_exe[@]}"
