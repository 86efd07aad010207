#!/bin/sh
# Runs a command on a private session bus with an unlocked gnome-keyring that
# keeps its keyrings in a home folder of its own.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY
dbus-run-session -- sh -c \
    'printf x | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "$@"' \
    keyring "$@"
