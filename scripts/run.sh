#!/usr/bin/env bash
# Builds the client for this machine and runs it: installs the Debian packages when run as
# root, configures and builds the release preset (TAVIMO_PRESET=dev for a debug build), and
# starts build/<preset>/src/tavimo with the given arguments. It needs a desktop session.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${TAVIMO_PRESET:-release}

if [[ $(id -u) -eq 0 ]]; then
  "$root/scripts/install-deps.sh"
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display (DISPLAY and WAYLAND_DISPLAY are unset); run it from a desktop" \
       "session, or start an X server (e.g. Xvfb :1 & and DISPLAY=:1)" >&2
  exit 1
fi

cd "$root"
cmake --preset "$preset"
cmake --build --preset "$preset" -j2 --target tavimo
exec "$root/build/$preset/src/tavimo" "$@"
