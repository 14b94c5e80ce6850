#!/usr/bin/env bash
# Builds the client for this machine and runs it: installs the Debian packages when run as
# root, configures and builds the release preset (TAVIMO_PRESET=dev for a debug build), and
# starts build/<preset>/src/tavimo with the given arguments. It needs a desktop session.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${TAVIMO_PRESET:-release}

script=run.sh
# shellcheck source=desktop-prereqs.sh
source "$root/scripts/desktop-prereqs.sh"

cd "$root"
cmake --preset "$preset"
cmake --build --preset "$preset" -j2 --target tavimo
exec "$root/build/$preset/src/tavimo" "$@"
