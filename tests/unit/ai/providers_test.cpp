// The provider registry through the dispatcher with the real keyring.
#include <fstream>
#include <iterator>

#include "ai_env.hpp"
#include "core/activity.hpp"
#include "turn_env.hpp"
#include "../support/shell.hpp"
#include "../support/waits.hpp"

using namespace th;
using namespace th::test;

namespace {

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Json listed(AiCommands& c, const std::string& id) {
    for (const auto& p : c.ok("ai_providers_list", Json::object()))
        if (p["id"] == id) return p;
    ADD_FAILURE() << id << " not listed";
    return nullptr;
}

}  // namespace

TEST(AiProviders, BaseAddressAndProgramChecksStoreNothing) {
    TH_REQUIRE_KEYRING();
    AiCommands c;
    TempDir app;
    std::filesystem::create_directories(app / "resources");
    std::ofstream(app / "resources" / "app.asar") << "x";
    std::string program = (app / "claude").string();
    struct Case {
        std::string kind, base, want;
        Json options = Json::object();
    };
    for (const Case& k : std::vector<Case>{{"openai", "localhost:11434/v1", "INVALID_URL"},
                                           {"openai", "HTTPS://h", "INVALID_URL"},
                                           {"", "", "INVALID_URL"},
                                           {"claude-cli", " \"" + program + "\" ", "NOT_A_CLI::" + program},
                                           {"gemini-cli", program, "NOT_A_CLI::" + program},
                                           {"claude-cli", std::string("/usr/bin/claude\0x", 17), "ACCESS_DENIED::invalid path"},
                                           {"claude-cli", "", "PATH_NOT_ABSOLUTE::acct", {{"configDir", " \"acct\" "}}},
                                           {"claude-cli", "", "ACCESS_DENIED::invalid path",
                                            {{"configDir", std::string("/tmp/a\0b", 8)}}}}) {
        Json in = {{"name", "n"},         {"kind", k.kind},    {"baseUrl", k.base},  {"model", "m"},
                   {"temperature", 0.2}, {"maxTokens", 100}, {"isDefault", true}, {"options", k.options}};
        EXPECT_EQ(c.err("ai_provider_save", {{"input", in}}), k.want) << k.kind << " " << k.base;
    }
    EXPECT_EQ(c.ok("ai_providers_list", Json::object()), Json::array());
    // No scheme is fine where the base is not a web address or has a public default.
    for (const char* kind : {"anthropic", "claude-cli", "gemini-cli"})
        EXPECT_FALSE(c.save({{"kind", kind}, {"baseUrl", "localhost:11434/v1"}}).empty()) << kind;
    EXPECT_FALSE(c.save({{"kind", "claude-cli"}, {"baseUrl", (app / "elsewhere" / "claude").string()}}).empty());
    // An account folder under the profile folder, written as the settings page suggests, is stored as typed.
    std::string id = c.save({{"kind", "claude-cli"}, {"baseUrl", ""}, {"options", {{"configDir", "~/.claude-work"}}}});
    EXPECT_EQ(listed(c, id)["options"], Json({{"configDir", "~/.claude-work"}}));
}

TEST(AiProviders, BadInputAnswersTheArgumentTextsAndStoresNothing) {
    TH_REQUIRE_KEYRING();
    AiCommands c;
    Json good = {{"name", "n"},         {"kind", "openai"},  {"baseUrl", "http://h"}, {"model", "m"},
                 {"temperature", 0.2}, {"maxTokens", 100}, {"isDefault", false}};
    struct Case {
        const char* key;
        Json value;
        const char* reason;
    };
    for (const Case& k : std::vector<Case>{{"temperature", nullptr, "invalid type: null, expected f32"},
                                           {"maxTokens", -1, "invalid value: integer `-1`, expected u32"},
                                           {"maxTokens", 1.5, "invalid type: floating point `1.5`, expected u32"},
                                           {"maxTokens", 4294967296LL,
                                            "invalid value: integer `4294967296`, expected u32"},
                                           {"isDefault", "yes", "invalid type: string \"yes\", expected a boolean"}}) {
        Json in = good;
        in[k.key] = k.value;
        EXPECT_EQ(c.err("ai_provider_save", {{"input", in}}),
                  std::string("invalid args `input` for command `ai_provider_save`: ") + k.reason);
    }
    Json in = good;
    in.erase("model");
    EXPECT_EQ(c.err("ai_provider_save", {{"input", in}}),
              "invalid args `input` for command `ai_provider_save`: missing field `model`");
    EXPECT_EQ(c.ok("ai_providers_list", Json::object()), Json::array());
    // The largest token limit is fine.
    EXPECT_EQ(listed(c, c.save({{"maxTokens", 4294967295LL}}))["maxTokens"], 4294967295LL);
}

TEST(AiProviders, StoredFormsOrderAndTheDefaultMark) {
    TH_REQUIRE_KEYRING();
    AiCommands c;
    std::string b = c.save({{"name", "b"}, {"baseUrl", "http://h:1/v1///"}});
    std::string upper = c.save({{"name", "B"}, {"temperature", 1}});
    std::string a = c.save({{"name", "a"}, {"options", {{"permission", "read"}}}});
    Json list = c.ok("ai_providers_list", Json::object());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], upper);  // byte order: upper case first
    EXPECT_EQ(list[1]["id"], a);
    EXPECT_EQ(list[2]["id"], b);
    EXPECT_EQ(list[2].dump(),
              Json({{"id", b}, {"name", "b"}, {"kind", "openai"}, {"baseUrl", "http://h:1/v1"}, {"model", "gpt-4o"},
                    {"temperature", 0.2}, {"maxTokens", 4096}, {"isDefault", false}, {"hasKey", false},
                    {"options", Json::object()}})
                  .dump());
    EXPECT_NE(list[0].dump().find("\"temperature\":1.0,"), std::string::npos) << list[0].dump();
    EXPECT_EQ(list[1]["options"], Json({{"permission", "read"}}));
    {
        auto db = c.st().db.lock();
        EXPECT_EQ(db->execAndGet("SELECT temperature FROM ai_providers WHERE id='" + b + "'").getDouble(),
                  static_cast<double>(0.2f));
        db->exec("UPDATE ai_providers SET options='not json' WHERE id='" + a + "'");
    }
    EXPECT_EQ(listed(c, a)["options"], nullptr);

    // The mark moves; the second save of an id changes its row.
    c.save({{"id", b}, {"name", "b"}, {"isDefault", true}});
    c.save({{"id", a}, {"name", "a"}, {"isDefault", true}});
    list = c.ok("ai_providers_list", Json::object());
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], a);
    int marked = 0;
    for (const auto& p : list) marked += p["isDefault"].get<bool>();
    EXPECT_EQ(marked, 1);
    // An empty id is an id like any other.
    std::string empty = c.save({{"id", ""}, {"name", "e"}});
    EXPECT_EQ(empty, "");
    EXPECT_EQ(c.ok("ai_providers_list", Json::object()).size(), 4u);
}

TEST(AiProviders, TheKeyLivesOnlyInTheKeyring) {
    TH_REQUIRE_KEYRING();
    AiCommands c;
    const std::string key = "sk-test-0f9e8d7c6b5a4f3e2d1c";
    std::string id = c.save({{"name", "with key"}, {"model", "m1"}, {"apiKey", key}});
    EXPECT_TRUE(listed(c, id)["hasKey"]);
    EXPECT_EQ(c.ai.creds.get_secret("ai:" + id), key);
    c.save({{"id", id}, {"apiKey", nullptr}});
    EXPECT_TRUE(listed(c, id)["hasKey"]);
    {
        auto db = c.st().db.lock();
        auto entries = query_activity(*db, 10, std::nullopt);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().message, "AI provider saved: with key");
        EXPECT_EQ(entries.back().details, "m1");
        EXPECT_EQ(entries.back().level, "success");
        EXPECT_EQ(entries.back().category, "ai");
        db->exec("PRAGMA wal_checkpoint(FULL)");
    }
    for (const char* file : {"tarnikhub.sqlite", "tarnikhub.sqlite-wal"})
        EXPECT_EQ(file_bytes(c.fx.dir / file).find(key), std::string::npos) << file;

    c.save({{"id", id}, {"apiKey", ""}});
    EXPECT_FALSE(listed(c, id)["hasKey"]);
    c.save({{"id", id}, {"apiKey", "k2"}});
    EXPECT_EQ(c.ok("ai_provider_delete", {{"id", id}}), nullptr);
    EXPECT_EQ(c.ai.creds.get_secret("ai:" + id), std::nullopt);
    EXPECT_EQ(c.ok("ai_providers_list", Json::object()), Json::array());
    // Neither a provider without a key nor an unknown id is an error.
    EXPECT_EQ(c.ok("ai_provider_delete", {{"id", c.save({})}}), nullptr);
    EXPECT_EQ(c.ok("ai_provider_delete", {{"id", "no-such"}}), nullptr);
}

// Runs inside locked_keyring.sh only: every keyring call meets an unlock prompt nobody answers.
TEST(AiProvidersLocked, DISABLED_InnerLockedKeyringFailsInTime) {
    if (std::getenv("THB_LOCKED_KEYRING") == nullptr) GTEST_SKIP() << "runs inside locked_keyring.sh";
    AiCommands c;
    c.ai.creds = platform::CredentialStore(std::chrono::milliseconds(1500));
    std::string err = c.err("ai_provider_save", {{"input", {{"name", "n"}, {"kind", "openai"}, {"baseUrl", "http://127.0.0.1:9"},
                                                              {"model", "m"}, {"temperature", 0.2}, {"maxTokens", 1},
                                                              {"isDefault", false}, {"apiKey", "sk-locked"}}}});
    // The row is kept and named, so that a retry edits it.
    EXPECT_EQ(err.rfind("SAVED_WITHOUT_SECRET::", 0), 0u) << err;
    EXPECT_NE(err.find("::KEYRING: "), std::string::npos) << err;
    EXPECT_EQ(err.find("sk-locked"), std::string::npos);
    // The row stays saved; its key cannot be read, so it shows none and its model list fails.
    Json list = c.ok("ai_providers_list", Json::object());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0]["hasKey"]);
    // Reading a key that was never stored answers; the request then meets a closed port.
    err = c.err("ai_models", {{"id", list[0]["id"]}});
    EXPECT_TRUE(err.rfind("KEYRING: ", 0) == 0 || err.rfind("HTTP: ", 0) == 0) << err;
    // Removing it answers too: null when the store needs no unlock for an absent entry, and also when
    // the store is gone (on a loaded machine the prompter may fail to reach the bus and the keyring
    // daemon end with it), since a store that is gone holds nothing to remove. Else the store's error,
    // and the record stays, so that deleting it again once the keyring is open removes the key.
    auto [good, v] = c.d.call("ai_provider_delete", {{"id", list[0]["id"]}});
    if (good) {
        EXPECT_EQ(c.ok("ai_providers_list", Json::object()), Json::array());
    } else {
        EXPECT_EQ(v.get<std::string>().rfind("KEYRING: ", 0), 0u) << v;
        EXPECT_EQ(c.ok("ai_providers_list", Json::object()).size(), 1u);
    }
}

TEST(AiProviders, LockedKeyringFailsWithinTheLimit) {
    if (!have_keyring() || system("command -v Xvfb >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs the test session and Xvfb";
    std::string cmd = std::string("THB_LOCKED_KEYRING=1 ") + TH_SOURCE_DIR "/tests/unit/platform/locked_keyring.sh " +
                      "/proc/" + std::to_string(getpid()) +
                      "/exe --gtest_also_run_disabled_tests "
                      "--gtest_filter=AiProvidersLocked.DISABLED_InnerLockedKeyringFailsInTime 2>&1";
    ShellResult r = sh(cmd);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// Runs inside no_keyring.sh only: no session bus, so no credential store at all.
TEST(AiProvidersNoKeyring, DISABLED_InnerKeylessProviderWorksAndAKeySaysWhy) {
    if (std::getenv("THB_NO_KEYRING") == nullptr) GTEST_SKIP() << "runs inside no_keyring.sh";
    AiCommands c;
    Provider s;
    std::string open = c.save({{"baseUrl", s.base()}});
    EXPECT_FALSE(listed(c, open)["hasKey"]);
    // Its requests go out without a key, as for a provider that has none.
    s.expect("GET", "/models", json_reply({{"data", {{{"id", "m"}}}}}));
    EXPECT_EQ(c.ok("ai_models", {{"id", open}}), Json({"m"}));
    Json keyed = {{"id", open}, {"name", "p"}, {"kind", "openai"}, {"baseUrl", s.base()}, {"model", "m"},
                  {"temperature", 0.2}, {"maxTokens", 1}, {"isDefault", false}, {"apiKey", "sk-none"}};
    const std::string why = "KEYRING_UNAVAILABLE::Cannot autolaunch D-Bus without X11 $DISPLAY";
    EXPECT_EQ(c.err("ai_provider_save", {{"input", keyed}}), "SAVED_WITHOUT_SECRET::" + open + "::" + why);
    // A new provider with a key is kept and named; the retry the page then sends edits it.
    keyed.erase("id");
    keyed["name"] = "new";
    const std::string first = c.err("ai_provider_save", {{"input", keyed}});
    ASSERT_EQ(first.rfind("SAVED_WITHOUT_SECRET::", 0), 0u) << first;
    const std::string made = first.substr(22, first.find("::", 22) - 22);
    EXPECT_EQ(first, "SAVED_WITHOUT_SECRET::" + made + "::" + why);
    keyed["id"] = made;
    EXPECT_EQ(c.err("ai_provider_save", {{"input", keyed}}), first);
    EXPECT_EQ(c.ok("ai_providers_list", Json::object()).size(), 2u);
    EXPECT_FALSE(listed(c, made)["hasKey"]);
    // A store that cannot be reached holds nothing that can be removed now: deleting is deleting,
    // whether the provider ever had a key or not.
    EXPECT_EQ(c.ok("ai_provider_delete", {{"id", open}}), nullptr);
    EXPECT_EQ(c.ok("ai_provider_delete", {{"id", made}}), nullptr);
    EXPECT_EQ(c.ok("ai_providers_list", Json::object()), Json::array());
    const std::string gone = " (no keyring could be reached; one that is not running now may still hold its key)";
    std::vector<std::string> log = c.fx.activity();
    EXPECT_EQ(log, (std::vector<std::string>{"success: AI provider saved: p", "warning: AI provider saved without its API key: p",
                                             "warning: AI provider saved without its API key: new",
                                             "warning: AI provider saved without its API key: new",
                                             "warning: AI provider deleted: p" + gone,
                                             "warning: AI provider deleted: new" + gone}));
}

TEST(AiProviders, WithoutAnyKeyringAKeylessProviderWorks) {
    TH_REQUIRE_KEYRING();
    std::string out;
    EXPECT_TRUE(inner_test_passes(TH_SOURCE_DIR "/tests/unit/platform/no_keyring.sh nobus",
                                  "AiProvidersNoKeyring.DISABLED_InnerKeylessProviderWorksAndAKeySaysWhy", out))
        << out;
}

// Runs inside no_keyring.sh lockable only. With the keyring locked and no unlock prompt to show, a key
// that is stored is no missing key: a chat turn, the connection test and the model list each say the
// keyring is locked, and no request goes out without its key. Once the keyring daemon has been
// replaced, the first key saved is kept.
TEST(AiProvidersLockable, DISABLED_InnerALockedKeyIsNamedAndNothingIsSent) {
    if (std::getenv("THB_KEYRING_PW") == nullptr) GTEST_SKIP() << "runs inside no_keyring.sh lockable";
    const std::string lock = TH_SOURCE_DIR "/tests/unit/platform/lock_keyring.sh ";
    AiCommands c;
    // The program's own limit: a locked keyring first starts a prompter that finds no display, which a
    // busy machine may take longer than the fixture's seconds to give up.
    c.ai.creds = platform::CredentialStore();
    Provider s;  // answers nothing: any request fails the test
    EventLog log(c.st().events);
    std::string openai = c.save({{"name", "o"}, {"baseUrl", s.base()}, {"apiKey", "sk-open"}});
    std::string anthropic = c.save({{"name", "a"}, {"kind", "anthropic"}, {"baseUrl", s.base()}, {"apiKey", "sk-anth"}});
    ASSERT_EQ(sh(lock + "lock 2>&1").code, 0);
    for (const std::string& id : {openai, anthropic}) {
        EXPECT_EQ(c.err("ai_provider_test", {{"id", id}}), "KEYRING_LOCKED") << id;
        EXPECT_EQ(c.err("ai_models", {{"id", id}}), "KEYRING_LOCKED") << id;
        Json session = {{"id", ""},         {"title", "t"},      {"projectId", nullptr}, {"serverId", nullptr},
                        {"remoteRoot", ""}, {"providerId", id}, {"createdAt", ""},      {"updatedAt", ""}};
        std::string chat = c.ok("chat_session_save", {{"session", session}})["id"];
        c.ok("chat_send", {{"sessionId", chat}, {"text", "hi"}, {"opts", nullptr}});
        Json ended;
        EXPECT_TRUE(wait_until([&] {
            for (const auto& e : log.all())
                if (e["sessionId"] == chat && (e["kind"] == "error" || e["kind"] == "done")) ended = e;
            return !ended.is_null();
        }));
        EXPECT_EQ(ended, (Json{{"sessionId", chat}, {"kind", "error"}, {"text", "KEYRING_LOCKED"}})) << id;
    }
    EXPECT_TRUE(s.requests().empty());
    // The badges may show no key meanwhile.
    EXPECT_FALSE(listed(c, openai)["hasKey"]);
    ShellResult opened = sh(lock + "unlock 2>&1");
    ASSERT_EQ(opened.code, 0) << opened.out;
    // The daemon was replaced; the first call after it is a save with a key.
    c.save({{"id", openai}, {"name", "o"}, {"baseUrl", s.base()}, {"apiKey", "sk-after"}});
    EXPECT_EQ(c.ai.creds.get_secret("ai:" + openai), "sk-after");
    EXPECT_TRUE(listed(c, anthropic)["hasKey"]);
}

TEST(AiProviders, ALockedKeyIsNamedAndARestartedKeyringKeepsTheNextOne) {
    TH_REQUIRE_KEYRING();
    std::string out;
    EXPECT_TRUE(inner_test_passes(TH_SOURCE_DIR "/tests/unit/platform/no_keyring.sh lockable",
                                  "AiProvidersLockable.DISABLED_InnerALockedKeyIsNamedAndNothingIsSent", out))
        << out;
}
