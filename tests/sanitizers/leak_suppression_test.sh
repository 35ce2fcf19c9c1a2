#!/usr/bin/env bash
# The leak suppression files name the functions of system libraries' known leaks (Qt Quick's among
# them), and LeakSanitizer matches those names only when it can symbolize a leak's stack: clang's
# run-time needs llvm-symbolizer for that, where g++'s has a symbolizer of its own. Without it every
# such leak is reported and the UI suites fail at exit although their cases passed. This builds a
# program that leaks in a function of a known name, with the compiler and sanitizers of this build,
# and checks that the report names that function and that a suppression by that name holds.
set -euo pipefail
cxx=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/leak.cpp" <<'CPP'
#include <cstdlib>
#include <cstring>
// Kept out of line and written through, so the leak's stack has this frame.
__attribute__((noinline)) void quenloLeakOfAKnownName()
{
    void* volatile block = std::malloc(96);
    std::memset(block, 1, 96);
    block = nullptr;
}
int main()
{
    quenloLeakOfAKnownName();
    return 0;
}
CPP
"$cxx" -fsanitize=address,undefined -fno-omit-frame-pointer -g1 -O0 -o "$work/leak" "$work/leak.cpp"
printf 'leak:quenloLeakOfAKnownName\n' >"$work/leak.supp"
# A stale copy of the pointer in a dead stack slot or a register would hide the leak.
scan=use_stacks=0:use_registers=0

status=0
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=$scan "$work/leak" >"$work/report" 2>&1 || status=$?
if [ "$status" -eq 0 ] || ! grep -q 'LeakSanitizer: detected memory leaks' "$work/report"; then
    echo "the leak was not reported (exit $status):"; cat "$work/report"; exit 1
fi
if ! grep -q 'in quenloLeakOfAKnownName' "$work/report"; then
    echo "the leak's stack is not symbolized (is llvm-symbolizer installed?):"; cat "$work/report"; exit 1
fi
if ! ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="$scan:suppressions=$work/leak.supp" "$work/leak" >"$work/report" 2>&1; then
    echo "a suppression by the function's name did not hold:"; cat "$work/report"; exit 1
fi
echo "leak reports name their functions, and suppressions by name hold"
