#pragma once
// Commands called through a test fixture's dispatcher, with the test failing when one answers the
// other way than expected. A fixture derives from CommandCalls<itself> and has a Dispatcher `d`
// (held in place or by a unique_ptr).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace th::test {

inline Dispatcher& dispatcher_of(Dispatcher& d) { return d; }
inline Dispatcher& dispatcher_of(const std::unique_ptr<Dispatcher>& d) { return *d; }

template <class Fixture>
struct CommandCalls {
    std::pair<bool, Json> call(const std::string& name, Json args) {
        return dispatcher_of(static_cast<Fixture*>(this)->d).call(name, std::move(args));
    }
    // The answer of a command that must succeed.
    Json ok(const std::string& name, Json args = Json::object()) {
        auto [good, v] = call(name, std::move(args));
        EXPECT_TRUE(good) << name << ": " << v.dump();
        return v;
    }
    // The error text of a command that must fail.
    std::string err(const std::string& name, Json args = Json::object()) {
        auto [good, v] = call(name, std::move(args));
        EXPECT_FALSE(good) << name << " answered " << v.dump();
        return v.is_string() ? v.template get<std::string>() : v.dump();
    }
};

}  // namespace th::test
