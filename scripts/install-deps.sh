#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with. Run as root on a fresh
# machine; packages already installed are skipped.
set -euo pipefail

packages=(
  # Build: CMake presets with Ninja; nlohmann-json for the shell core (also in the cross build)
  cmake
  ninja-build
  nlohmann-json3-dev
  # Compilers and tests: GCC, Clang with libFuzzer and the sanitizer runtimes, GoogleTest,
  # node for the page-script tests
  build-essential
  pkg-config
  clang
  libclang-rt-14-dev
  googletest
  libgtest-dev
  libgmock-dev
  nodejs
  # Windows cross-build, resources, PE inspection and Wine tests
  g++-mingw-w64-x86-64-posix
  binutils-mingw-w64-x86-64
  wine64
  python3-pefile
  xvfb
  xdotool
  # End-to-end journeys (tests/e2e): X display, window manager, tray host, session bus,
  # X11 access from Python, input, screenshots and CJK fonts
  xauth
  openbox
  trayer
  dbus-daemon
  x11-utils
  wmctrl
  python3-xlib
  imagemagick
  fonts-noto-cjk
  # Linux client (shell/gtk): GTK 3, WebKitGTK 4.1, glib-compile-resources for the icon;
  # python3 serves the demo site (scripts/demo.sh)
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  libglib2.0-dev-bin
  python3
  # Icons (scripts/make-icons.py)
  python3-pil
  icc-profiles-free
  # Benchmarks (bench/run.sh): the browsers the client is compared with; Chromium also runs
  # the child page script tests (tests/script)
  surf
  chromium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps.sh: run as root to install: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
