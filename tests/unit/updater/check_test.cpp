/*
 * Checks the update lookup against a local server: which manifests count as an offer, what text
 * each failure gives, and which addresses are accepted. Each test puts an answer under a path and
 * calls the lookup with 1.5.3 as the current version. The agent options decide whether the test
 * server is trusted, so the same address can succeed or fail.
 */
#include "tarnik-update/check.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "tarnik-update/manifest.hpp"
#include "update_fixture.hpp"

using namespace th;
using namespace th::update;
using namespace th::test;

namespace {

// The zero-width non-joiner is written as an escape because it can't be seen in the source, yet
// the comparison needs it.
const std::string kPrefix = "دریافت اطلاعات به\u200cروزرسانی ناموفق بود: ";

// Gives the displayed text of the error. If the lookup succeeds, the fallback matches none of the
// expected texts, so the test fails with a readable message.
std::string failure(const std::string& url, const AgentOptions& o) {
    try {
        check_for_update(url, "1.5.3", o);
    } catch (const AppError& e) {
        return e.display();
    }
    return "no failure";
}

struct UpdateCheck : ::testing::Test {
    // Built anew for each test, so paths set in one test don't exist in another.
    UpdateServer server{&test_ca()};
};

}  // namespace

TEST_F(UpdateCheck, ReportsAnOfferWithoutTheAddressOrChecksum) {
    const std::string hash(64, 'A');
    server.set("/update.json", ok(manifest_for("1.6.0", "https://x/p", hash, 123)));
    auto r = check_for_update(server.url("/update.json"), "1.5.3", trusting_agent());
    EXPECT_TRUE(r.available);
    // The checksum is turned to lower case: 64 times A in the manifest becomes 64 times a.
    EXPECT_EQ(r.sha256, std::string(64, 'a'));
    EXPECT_EQ(r.url, "https://x/p");
    Json info = update_info(r);
    EXPECT_EQ(info.dump(), R"({"available":true,"current":"1.5.3","version":"1.6.0","date":"2026-12-01",)"
                           R"("notes":["<b>bold</b>"],"size":123,"external_url":null})");

    // The same version, and a newer one with only a phone package, offer nothing.
    server.set("/update.json", ok(manifest_for("v1.5.3", "https://x/p", hash)));
    // The leading v is ignored in the comparison, so v1.5.3 equals the current 1.5.3.
    EXPECT_FALSE(check_for_update(server.url("/update.json"), "1.5.3", trusting_agent()).available);
    server.set("/update.json", ok(R"({"version":"1.7.0","android":{"url":"https://x/a"}})"));
    auto phone = check_for_update(server.url("/update.json"), "1.5.3", trusting_agent());
    EXPECT_FALSE(phone.available);
    EXPECT_EQ(phone.version, "1.7.0");
    EXPECT_EQ(phone.url, "");
    EXPECT_EQ(phone.size, 0u);
}

TEST_F(UpdateCheck, FailureTexts) {
    auto o = trusting_agent();
    // A status of 400 or more carries the prefix and the client's text.
    std::string missing = failure(server.url("/nothing.json"), o);
    EXPECT_EQ(missing.rfind(kPrefix, 0), 0u) << missing;
    EXPECT_NE(missing.find("404"), std::string::npos) << missing;

    // A body over the limit, or not UTF-8, is the client's text alone.
    server.set("/big.json", ok(std::string(kManifestLimit + 1, ' ')));
    std::string big = failure(server.url("/big.json"), o);
    EXPECT_EQ(big.find(kPrefix), std::string::npos) << big;
    EXPECT_NE(big.find("larger"), std::string::npos) << big;
    // The byte C3 opens a two-byte character, but 28 can't continue it, so the body isn't valid
    // UTF-8.
    server.set("/bin.json", ok("{\"version\":\"1.6.0\",\"x\":\"\xc3\x28\"}"));
    EXPECT_EQ(failure(server.url("/bin.json"), o), "the answer is not valid UTF-8 text");

    // Valid JSON followed by more text is refused as a whole, not read up to the point where it
    // breaks.
    server.set("/bad.json", ok(R"({"version":"1.6.0"} trailing)"));
    EXPECT_EQ(failure(server.url("/bad.json"), o), kInvalidManifest);
}

TEST_F(UpdateCheck, FollowsRedirectsOverHttpsOnly) {
    server.set("/update.json", ok(manifest_for("1.6.0", "https://x/p", std::string(64, 'b'))));
    server.set("/hop", redirect(server.url("/update.json")));
    EXPECT_TRUE(check_for_update(server.url("/hop"), "1.5.3", trusting_agent()).available);

    // Without the test hooks neither plain http nor a CA the system does not know is accepted.
    UpdateServer plain(nullptr);
    plain.set("/update.json", ok(manifest_for("1.6.0", "https://x/p", std::string(64, 'b'))));
    AgentOptions strict;
    // The first address fails for being plain http, the second because its certificate comes from
    // a CA that the default options don't know.
    for (const auto& url : {plain.url("/update.json"), server.url("/update.json")}) {
        std::string text = failure(url, strict);
        EXPECT_EQ(text.rfind(kPrefix, 0), 0u) << text;
    }
    // A redirect from https down to http is refused too.
    server.set("/down", redirect(plain.url("/update.json")));
    AgentOptions ca_only;
    ca_only.ca_file = test_ca().ca_pem.string();
    EXPECT_EQ(failure(server.url("/down"), ca_only).rfind(kPrefix, 0), 0u);
    // With the same options the direct https address works, so the failure above is due to the
    // step down to http and not to the certificate.
    EXPECT_TRUE(check_for_update(server.url("/update.json"), "1.5.3", ca_only).available);
}
