# Sourced by run.sh and demo.sh: installs the Debian packages when run as root, and stops
# with a message when there is no display to show the client on.
# Needs: $root (the repository) and $script (the caller's name).
if [[ $(id -u) -eq 0 ]]; then
  "$root/scripts/install-deps.sh"
fi
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "$script: no display (DISPLAY and WAYLAND_DISPLAY are unset); run it from a desktop" \
       "session, or start an X server (e.g. Xvfb :1 & and DISPLAY=:1)" >&2
  exit 1
fi
