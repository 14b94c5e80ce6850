#!/usr/bin/env bash
# The project's one test command. Installs the Debian packages (when run as root), then
# configures, builds and tests each preset in turn, stopping at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -eq 0 ]]; then
  bash scripts/install-deps.sh
fi

# dev: the client and every test; asan/tsan: unit tests under the sanitizers;
# fuzz: the libFuzzer targets for about 30 seconds each; windows-cross: the Windows client
# cross-built with MinGW-w64, its PE checks and the client under Wine; e2e: the Linux client
# built for the local fixture site and driven through its journeys on a private X display.
stages=(dev asan tsan fuzz windows-cross e2e)

started=$SECONDS
passed=()
for preset in "${stages[@]}"; do
  echo "==> test.sh: stage $preset"
  stage_started=$SECONDS
  # Tests of the GTK backend need an X display; without one they run on a private Xvfb.
  runner=()
  if [[ $preset == dev && -z ${DISPLAY:-} ]]; then runner=(xvfb-run -a); fi
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j2 &&
         "${runner[@]}" ctest --preset "$preset"; }; then
    echo "test.sh: FAILED in stage $preset after $((SECONDS - started)) s" \
         "(passed: ${passed[*]:-none})" >&2
    exit 1
  fi
  passed+=("$preset")
  echo "==> test.sh: stage $preset passed in $((SECONDS - stage_started)) s"
done

echo "test.sh: ALL PASSED (${passed[*]}) in $((SECONDS - started)) s"
