#pragma once
// The calling thread's minor page faults so far: memory it touched for the first time, counted the
// same whatever the load, so a test can tell a fresh buffer from a reused one.
#include <sys/resource.h>

namespace quenlo::test {

inline long threadMinorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

} // namespace quenlo::test
