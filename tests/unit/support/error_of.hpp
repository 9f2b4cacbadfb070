#pragma once
#include <gtest/gtest.h>

#include <string>

#include "core/error.hpp"

namespace th::test {

// The display text of the AppError that f throws; a test failure when it throws none.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const AppError& e) {
        return e.display();
    }
    ADD_FAILURE() << "no error";
    return {};
}

}  // namespace th::test
