#pragma once
// Commands called through a test fixture's dispatcher, with the test failing when one answers the
// other way than expected. A fixture derives from CommandCalls<itself> and has a Dispatcher `d`.
#include <gtest/gtest.h>

#include <string>

#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace th::test {

template <class Fixture>
struct CommandCalls {
    // The answer of a command that must succeed.
    Json ok(const std::string& name, Json args) {
        auto [good, v] = static_cast<Fixture*>(this)->d.call(name, std::move(args));
        EXPECT_TRUE(good) << name << ": " << v.dump();
        return v;
    }
    // The error text of a command that must fail.
    std::string fails(const std::string& name, Json args) {
        auto [good, v] = static_cast<Fixture*>(this)->d.call(name, std::move(args));
        EXPECT_FALSE(good) << name << " answered " << v.dump();
        return v.is_string() ? v.template get<std::string>() : v.dump();
    }
};

}  // namespace th::test
