#pragma once
// The assistant's commands over a real database and the real keyring of the test session, with the
// stand-in provider for the network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ai/services.hpp"
#include "core/dispatcher.hpp"
#include "../core/core_fixtures.hpp"
#include "../support/dispatch.hpp"
#include "../../stand-ins/ai_provider.hpp"

namespace th::test {

inline bool have_keyring() {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return bus && *bus;
}
#define TH_REQUIRE_KEYRING() \
    if (!th::test::have_keyring()) GTEST_SKIP() << "no keyring (run through scripts/with-services.sh)"

// Fails the test on any request that was not set up or any set-up answer nobody asked for.
struct Provider : StandInProvider {
    ~Provider() {
        EXPECT_EQ(unexpected(), std::vector<std::string>{});
        EXPECT_EQ(pending(), 0u) << "set-up answers were not asked for";
    }
};

struct AiCommands : CommandCalls<AiCommands> {
    StateFixture fx;
    ai::Assistant ai;
    Dispatcher d{fx.st};
    std::vector<std::string> ids;  // providers whose keys are removed at the end

    explicit AiCommands(ai::AiLimits limits = {}) : ai{limits, platform::CredentialStore(std::chrono::seconds(10)), {}, {}} {
        ai::register_commands(d.registry(), ai);
    }
    ~AiCommands() {
        for (auto& id : ids) try {
                ai.creds.delete_secret(ai::provider_account(id));
            } catch (...) {
            }
    }
    AppState& st() { return *fx.st; }

    // Saves a provider from a plain OpenAI-compatible input changed by `change`; answers its id.
    std::string save(const Json& change) {
        Json in = {{"name", "p"},         {"kind", "openai"},   {"baseUrl", "http://127.0.0.1:9"},
                   {"model", "gpt-4o"},   {"temperature", 0.2}, {"maxTokens", 4096},
                   {"isDefault", false}};
        for (auto& [k, v] : change.items()) in[k] = v;
        Json id = ok("ai_provider_save", {{"input", in}});
        if (id.is_string()) ids.push_back(id.get<std::string>());
        return id.is_string() ? id.get<std::string>() : std::string();
    }
};

}  // namespace th::test
