#!/usr/bin/env bash
# scripts/run's restart: the configure step (and moc's full rescan) only when the build tree is
# missing or what configuring reads changed, the package check only when the package list changed,
# and nothing of the build printed when there is nothing to build; what the program is told of its
# launcher; the login start (--login-start), which starts the build that is there and installs,
# configures and builds nothing, and leaves a line in its log and a notice when it cannot; as root,
# the private bus's daemon started through the tree's filter without a file
# written into an inherited run-time folder. The script runs in a copy of the scripts folder over a
# small tree, with cmake, install-deps and the launcher replaced by recorders.
set -euo pipefail
source_top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
top="$work/tree"
log="$work/log"
mkdir -p "$top/scripts" "$top/app" "$work/bin"
cp "$source_top/scripts/run" "$source_top/scripts/quiet-dbus-daemon" "$top/scripts/"
printf 'cmake\nninja-build\n' >"$top/scripts/debian-packages.txt"
printf 'xauth\n' >"$top/scripts/debian-runtime-packages.txt"
printf '#!/bin/sh\necho install-deps >>"%s"\n' "$log" >"$top/scripts/install-deps"
printf 'project(x)\n' >"$top/CMakeLists.txt"
printf 'int x;\n' >"$top/app/a.cpp"
# The launcher's stand-in records the bus and store policy it got, what it was told of its
# launcher, and where its sibling under dbus-run-session, the daemon, writes its errors.
cat >"$work/program" <<PROGRAM
#!/bin/bash
echo run >>"$log"
echo "\${DBUS_SESSION_BUS_ADDRESS:-none} \${QUENLO_SECURE_STORE_KEY:-any}" >"$work/bus"
echo "\${QUENLO_LAUNCHER:-none}|\${QUENLO_LAUNCHER_OPTIONS:-}|\$*" >"$work/launcher"
errors=none
for status in /proc/[0-9]*/status; do
    proc=\${status%/status}
    if [ "\$proc" != /proc/\$\$ ] && grep -q "^PPid:[[:space:]]*\$PPID\$" "\$status" 2>/dev/null \\
        && [ "\$(basename "\$(readlink "\$proc/exe")")" = dbus-daemon ]; then
        errors=\$(readlink "\$proc/fd/2")
    fi
done
echo "\$errors" >"$work/daemon-errors"
[ ! -e "$work/program-status" ] || exit "\$(cat "$work/program-status")"
PROGRAM
# The build prints what ninja prints: the glob check at every start, then the steps or "no work to do"
# (work only after a configure, here).
cat >"$work/bin/cmake" <<STUB
#!/bin/sh
if [ "\$1" = --build ]; then
    echo build >>"$log"
    echo '[0/2] Re-checking globbed directories...'
    [ ! -e "$work/fail-build" ] || { echo 'FAILED: x.o'; exit 1; }
    if [ -e "$work/configured" ]; then
        rm "$work/configured"
        echo '[1/1] Building CXX object x.o'
    else
        echo 'ninja: no work to do.'
    fi
    mkdir -p "\$2/tools/dev_services" "\$2/host"
    cp "$work/program" "\$2/tools/dev_services/quenlo-dev-services"
    printf '#!/bin/sh\n' >"\$2/host/quenlo"
    chmod +x "\$2/tools/dev_services/quenlo-dev-services" "\$2/host/quenlo"
else
    echo configure >>"$log"
    touch "$work/configured"
    mkdir -p "\$4/x_autogen"
    touch "\$4/build.ninja" "\$4/x_autogen/timestamp"
fi
STUB
# A desktop notice's stand-in records what it was asked to show.
printf '#!/bin/sh\nprintf "%%s|" "$@" >>"%s"\n' "$work/notice" >"$work/bin/notify-send"
chmod +x "$work/bin/cmake" "$work/bin/notify-send" "$top/scripts/install-deps" "$top/scripts/run"

failures=0
# run NAME EXPECTED [ARGUMENT...]: one start of the script and the steps it took; its exit status
# in $status.
run() {
    : >"$log"
    status=0
    PATH="$work/bin:$PATH" "$top/scripts/run" "${@:3}" >"$work/out" 2>&1 || status=$?
    local got
    got=$(tr '\n' ' ' <"$log")
    if [ "$got" != "${2:+$2 }" ]; then
        echo "FAIL $1: expected '$2', got '$got'"
        failures=$((failures + 1))
    fi
}
unset DBUS_SESSION_BUS_ADDRESS
# A run-time folder of the user's own, as a login gives it (without one the daemon says so).
mkdir -m 0700 "$work/runtime"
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
if [ -s "$work/out" ]; then
    echo "FAIL nothing changed: a start with nothing to build printed:"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
fi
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
if ! grep -q '^\[1/1\] Building CXX object x.o$' "$work/out" || grep -q 'Re-checking' "$work/out"; then
    echo "FAIL a source file added: the build's steps were not shown as they are, or the glob check was:"
    sed 's/^/    /' "$work/out"
    failures=$((failures + 1))
fi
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
grep -q '^FAILED: x.o$' "$work/out" || {
    echo "FAIL a failed build: its output was not shown"
    failures=$((failures + 1))
}
rm "$work/fail-build"
run "the next start configures again" "configure build run"

# The program is told how it was started: this script's path and the launcher's own option, never
# the program's arguments.
expect_launcher() {
    if [ "$(cat "$work/launcher")" != "$2" ]; then
        echo "FAIL $1: the program was told '$(cat "$work/launcher")', expected '$2'"
        failures=$((failures + 1))
    fi
}
run "launcher" "build run"
expect_launcher "launcher" "$top/scripts/run||-- $top/build/release/host/quenlo"
: >"$log"
PATH="$work/bin:$PATH" "$top/scripts/run" --no-dev-services --lang=tr >/dev/null 2>&1 || true
expect_launcher "launcher without the services" "$top/scripts/run|--no-dev-services|--no-dev-services -- $top/build/release/host/quenlo --lang=tr"

# Given twice, the launcher's option is still the one option the start at login knows.
run "the option twice" "build run" --no-dev-services --lang=tr --no-dev-services
expect_launcher "the option twice" "$top/scripts/run|--no-dev-services|--no-dev-services -- $top/build/release/host/quenlo --lang=tr"

# The login start: whatever changed in the tree and its package lists since the last build, it
# starts the build that is there (nobody at a login could answer sudo or see a build fail), and
# the program is told the launcher's option, never the login mode.
export XDG_STATE_HOME="$work/state"
login_log="$XDG_STATE_HOME/quenlo/login-start.log"
printf 'project(x)\nadd_library(x a.cpp b.cpp c.cpp)\n' >"$top/CMakeLists.txt"
printf 'int v;\n' >"$top/app/d.cpp"
printf 'cmake\n' >"$top/scripts/debian-packages.txt"
run "login start after edits" "run" --login-start
expect_launcher "login start" "$top/scripts/run||-- $top/build/release/host/quenlo"
run "login start without the services" "run" --login-start --no-dev-services --no-dev-services
expect_launcher "login start without the services" "$top/scripts/run|--no-dev-services|--no-dev-services -- $top/build/release/host/quenlo"
if [ -e "$login_log" ] || [ -e "$work/notice" ]; then
    echo "FAIL: a login start that went through left a line or a notice"
    failures=$((failures + 1))
fi
# expect_login_line NAME STATUS TEXT: the login start ended with STATUS and said TEXT once, in its
# log and in a notice.
expect_login_line() {
    if [ "$status" != "$2" ] || [ "$(grep -c -F -- "$3" "$login_log" 2>/dev/null)" != 1 ] \
        || ! grep -q -F -- "$3" "$work/notice" 2>/dev/null; then
        echo "FAIL $1: status $status, log '$(cat "$login_log" 2>/dev/null)', notice '$(cat "$work/notice" 2>/dev/null)'"
        failures=$((failures + 1))
    fi
    rm -f "$login_log" "$work/notice"
}
mv "$top/build/release/host/quenlo" "$work/quenlo.kept"
run "login start without a build" "" --login-start
expect_login_line "login start without a build" 1 "$top/build/release/host/quenlo is missing"
mv "$work/quenlo.kept" "$top/build/release/host/quenlo"
echo 3 >"$work/program-status"
run "login start of a program that fails" "run" --login-start
expect_login_line "login start of a program that fails" 3 "the program ended with status 3"
# Logging out ends the program with a terminate: no failure to report.
echo 143 >"$work/program-status"
run "login start ended by the session" "run" --login-start
if [ "$status" != 143 ] || [ -e "$login_log" ] || [ -e "$work/notice" ]; then
    echo "FAIL login start ended by the session: status $status, a line or a notice was left"
    failures=$((failures + 1))
fi
rm -f "$work/program-status" "$login_log" "$work/notice"
unset XDG_STATE_HOME
# The next run from a terminal does what the login starts left: the package check and the build.
run "a run after the login starts" "install-deps configure build run"

# As root the private bus's daemon writes its errors through the tree's filter, and nothing is
# written into the inherited run-time folder, whoever owns it and whoever may write to it.
if [ "$(id -u)" = 0 ] && command -v dbus-run-session >/dev/null && id nobody >/dev/null 2>&1; then
    for kind in "another user's" "open to everyone" "open to its group"; do
        runtime="$work/runtime-${kind// /-}"
        mkdir -p "$runtime"
        case $kind in
        "another user's") chown nobody "$runtime"; chmod 0755 "$runtime" ;;
        "open to everyone") chmod 1777 "$runtime" ;;
        "open to its group") chmod 0770 "$runtime" ;;
        esac
        XDG_RUNTIME_DIR="$runtime" run "run-time folder $kind" "build run"
        if [ -n "$(ls -A "$runtime")" ]; then
            echo "FAIL run-time folder $kind: the run wrote $(ls -A "$runtime" | tr '\n' ' ')into it"
            failures=$((failures + 1))
        fi
        case $(cat "$work/daemon-errors") in
        pipe:*) ;;
        *)
            echo "FAIL run-time folder $kind: the daemon's errors went to '$(cat "$work/daemon-errors")', not through the filter"
            failures=$((failures + 1))
            ;;
        esac
    done
else
    echo "not root (or no dbus-run-session, no user nobody): the run-time folder cases did not run"
fi
exit $((failures > 0))
