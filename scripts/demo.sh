#!/usr/bin/env bash
# Serves the demo site (demo/site) on 127.0.0.1 and runs a client built for it, in a build
# folder of its own. The QQ sign-in domain of this build is "localhost", so the demo's QQ-style
# pop-up (http://localhost:PORT/qq/...) goes to the engine's own window, offline.
#   scripts/demo.sh            # port 8765
#   DEMO_PORT=9000 scripts/demo.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
port=${DEMO_PORT:-8765}
build="$root/build/demo"

script=demo.sh
# shellcheck source=desktop-prereqs.sh
source "$root/scripts/desktop-prereqs.sh"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=OFF \
      -DTAVIMO_BACKEND=gtk -DSITE_URL="http://127.0.0.1:$port" -DQQ_AUTH_DOMAIN=localhost
cmake --build "$build" -j2 --target tavimo

python3 -m http.server "$port" --bind 127.0.0.1 --directory "$root/demo/site" \
  >"$build/demo-server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  python3 -c "import socket; socket.create_connection(('127.0.0.1', $port), 0.2)" 2>/dev/null && break
  sleep 0.1
done

echo "demo.sh: serving demo/site on http://127.0.0.1:$port; starting the client"
"$build/src/tavimo" "$@"
