#!/usr/bin/env bash
# scripts/run's restart: the configure step (and moc's full rescan) only when the build tree is
# missing or what configuring reads changed, the package check only when the package list changed.
# The script runs in a copy of the scripts folder over a small tree, with cmake, install-deps and
# the launcher replaced by recorders.
set -euo pipefail
source_top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
top="$work/tree"
log="$work/log"
mkdir -p "$top/scripts" "$top/app" "$work/bin"
cp "$source_top/scripts/run" "$top/scripts/run"
printf 'cmake\nninja-build\n' >"$top/scripts/debian-packages.txt"
printf 'xauth\n' >"$top/scripts/debian-runtime-packages.txt"
printf '#!/bin/sh\necho install-deps >>"%s"\n' "$log" >"$top/scripts/install-deps"
printf 'project(x)\n' >"$top/CMakeLists.txt"
printf 'int x;\n' >"$top/app/a.cpp"
cat >"$work/bin/cmake" <<STUB
#!/bin/sh
if [ "\$1" = --build ]; then
    echo build >>"$log"
    [ ! -e "$work/fail-build" ] || exit 1
    mkdir -p "\$2/tools/dev_services"
    printf '#!/bin/sh\necho run >>"$log"\necho "\${DBUS_SESSION_BUS_ADDRESS:-none} \${QUENLO_SECURE_STORE_KEY:-any}" >"$work/bus"\n' >"\$2/tools/dev_services/quenlo-dev-services"
    chmod +x "\$2/tools/dev_services/quenlo-dev-services"
else
    echo configure >>"$log"
    mkdir -p "\$4/x_autogen"
    touch "\$4/build.ninja" "\$4/x_autogen/timestamp"
fi
STUB
chmod +x "$work/bin/cmake" "$top/scripts/install-deps" "$top/scripts/run"

failures=0
# run NAME EXPECTED: one start of the script and the steps it took.
run() {
    : >"$log"
    PATH="$work/bin:$PATH" "$top/scripts/run" >/dev/null 2>&1 || true
    local got
    got=$(tr '\n' ' ' <"$log")
    if [ "$got" != "$2 " ]; then
        echo "FAIL $1: expected '$2', got '$got'"
        failures=$((failures + 1))
    fi
}
unset DBUS_SESSION_BUS_ADDRESS
export XDG_RUNTIME_DIR="$work/runtime"
run "fresh tree" "install-deps configure build run"
# No session bus: the program gets a bus of its own that ends with it, and the store its key file.
read -r address policy <"$work/bus"
if [ "$address" = none ] || [ "$policy" != file ]; then
    echo "FAIL no session bus: the program got '$address' '$policy'"
    failures=$((failures + 1))
elif command -v dbus-send >/dev/null && dbus-send --bus="$address" --dest=org.freedesktop.DBus / org.freedesktop.DBus.Peer.Ping 2>/dev/null; then
    echo "FAIL: the run's session bus outlived the program"
    failures=$((failures + 1))
fi
# A session bus of the user's: left as it is.
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus run "with a session bus" "build run"
if [ "$(cat "$work/bus")" != "unix:path=/nonexistent/bus any" ]; then
    echo "FAIL with a session bus: the program got '$(cat "$work/bus")'"
    failures=$((failures + 1))
fi
run "nothing changed" "build run"
[ ! -e "$top/build/release/x_autogen/timestamp" ] || {
    echo "FAIL: the configure step did not make moc look again"
    failures=$((failures + 1))
}
touch "$top/build/release/x_autogen/timestamp"
run "nothing changed, moc's stamp kept" "build run"
[ -e "$top/build/release/x_autogen/timestamp" ] || {
    echo "FAIL: a restart with nothing changed made moc rescan every header"
    failures=$((failures + 1))
}
printf 'project(x)\nadd_library(x a.cpp)\n' >"$top/CMakeLists.txt"
run "a CMake file changed" "configure build run"
run "after it" "build run"
printf 'int y;\n' >"$top/app/b.cpp"
run "a source file added" "configure build run"
printf 'int z;\n' >"$top/app/b.cpp"
run "a source file edited" "build run"
printf 'cmake\nninja-build\nxvfb\n' >"$top/scripts/debian-packages.txt"
run "the package list changed" "install-deps build run"
printf 'xauth\ndbus\n' >"$top/scripts/debian-runtime-packages.txt"
run "the run-time package list changed" "install-deps build run"
rm "$top/build/release/build.ninja"
run "the build tree is gone" "configure build run"
printf 'int w;\n' >"$top/app/c.cpp"
touch "$work/fail-build"
run "a failed build after a change" "configure build"
rm "$work/fail-build"
run "the next start configures again" "configure build run"
exit $((failures > 0))
