#pragma once
// What a call failed with, as one text a test compares: the code of a QuenloError, "other: " and
// the text of any other exception, "none" when it did not fail.
#include "core/errors.h"

#include <exception>
#include <functional>
#include <string>

namespace quenlo::test {

inline std::string codeOf(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const QuenloError& e) {
        return e.code();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

inline std::string codeOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (...) {
        return codeOf(std::current_exception());
    }
    return "none";
}

} // namespace quenlo::test
