// Servers where no credential store can be had: headless with no session bus, or a bus without a
// Secret Service. A key without a passphrase still connects; what needs a secret says why it cannot
// have one; a save that could not store its secret leaves one record however often it is retried;
// a delete deletes.
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <openssl/evp.h>

#include "ssh_env.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

// The terminal output of one state, decoded.
struct NoKeyringTerminal {
    AppState& st;
    int sub;
    std::mutex mu;
    std::condition_variable cv;
    std::string output;
    explicit NoKeyringTerminal(AppState& s) : st(s) {
        sub = st.events.subscribe([this](const std::string& name, const Json& p, const std::optional<std::string>&) {
            if (name != "terminal-data") return;
            std::string b64 = p["data"];
            std::string bytes(b64.size(), '\0');
            int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                    reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
            bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
            std::lock_guard lk(mu);
            output += bytes;
            cv.notify_all();
        });
    }
    ~NoKeyringTerminal() { st.events.unsubscribe(sub); }
    bool wait_for(const std::string& text) {
        std::unique_lock lk(mu);
        return cv.wait_for(lk, 60s, [&] { return output.find(text) != std::string::npos; });
    }
};

Json login(const std::string& user, const std::string& auth) {
    return {{"name", "no-keyring " + user},
            {"host", env("THB_SSH_HOST")},
            {"port", std::stoi(env("THB_SSH_PORT"))},
            {"username", user},
            {"authType", auth}};
}

}  // namespace

// Runs inside no_keyring.sh only (see the test below).
TEST(ServersNoKeyring, DISABLED_InnerKeyLoginWorksAndSecretsSayWhy) {
    const std::string mode = env("THB_NO_KEYRING");
    if (mode.empty() || env("THB_SSH_PORT").empty()) GTEST_SKIP() << "runs inside no_keyring.sh";
    const std::map<std::string, std::string> cause = {
        {"nobus", "Cannot autolaunch D-Bus without X11 $DISPLAY"},
        {"bare", "The name org.freedesktop.secrets was not provided by any .service files"},
    };
    const std::string unavailable = "KEYRING_UNAVAILABLE::" + cause.at(mode);
    SshCommands c;
    NoKeyringTerminal term(c.st());

    // A key with no passphrase: saved, trusted, connected, listed and a terminal opened.
    Json in = login(env("THB_SSH_USER_KEY"), "key");
    in["keyPath"] = env("THB_SSH_KEY_ED25519");
    std::string key_id = c.ok("server_save", {{"input", in}})["id"];
    std::string unknown = c.err("server_connect", {{"id", key_id}});
    ASSERT_EQ(unknown.rfind("HOSTKEY_UNKNOWN::", 0), 0u) << unknown;
    c.ok("server_trust", {{"id", key_id}, {"fingerprint", unknown.substr(17)}});
    EXPECT_EQ(c.ok("server_connect", {{"id", key_id}})["whoami"], env("THB_SSH_USER_KEY"));
    bool has_etc = false;
    for (const auto& e : c.ok("remote_list", {{"id", key_id}, {"path", "/"}})) has_etc |= e["name"] == "etc";
    EXPECT_TRUE(has_etc);
    std::string t = c.ok("terminal_open", {{"serverId", key_id}, {"cols", 80}, {"rows", 24}});
    c.ok("terminal_write", {{"termId", t}, {"data", "echo thb-$((6*7))\n"}});
    EXPECT_TRUE(term.wait_for("thb-42"));

    // A password server: the row is written without its password, and the answer names it.
    in = login(env("THB_SSH_USER_NOSUDO"), "password");
    in["password"] = env("THB_SSH_PASSWORD");
    std::string first = c.err("server_save", {{"input", in}});
    const std::string prefix = "SAVED_WITHOUT_SECRET::";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
    std::string pw_id = first.substr(prefix.size(), first.find("::", prefix.size()) - prefix.size());
    EXPECT_EQ(first, prefix + pw_id + "::" + unavailable);
    EXPECT_EQ(first.find(env("THB_SSH_PASSWORD")), std::string::npos);
    // Saving again with that id edits the same record: still two servers, neither with a password.
    in["id"] = pw_id;
    EXPECT_EQ(c.err("server_save", {{"input", in}}), first);
    Json list = c.ok("servers_list");
    ASSERT_EQ(list.size(), 2u);
    for (const auto& s : list) EXPECT_FALSE(s["hasPassword"]) << s.dump();

    // A password login cannot do without its password.
    c.ok("server_trust", {{"id", pw_id}, {"fingerprint", unknown.substr(17)}});
    EXPECT_EQ(c.err("server_connect", {{"id", pw_id}}), unavailable);
    // A store that cannot be reached holds nothing that can be removed now: both deletes are deletes,
    // and the connected one is closed with it.
    EXPECT_EQ(c.ok("servers_connected"), Json::array({key_id}));
    EXPECT_EQ(c.ok("server_delete", {{"id", pw_id}}), nullptr);
    EXPECT_EQ(c.ok("server_delete", {{"id", key_id}}), nullptr);
    EXPECT_EQ(c.ok("servers_list"), Json::array());
    EXPECT_EQ(c.ok("servers_connected"), Json::array());
    // The log has each save whose password was not kept, and each delete with what it could not do.
    std::vector<std::string> told;
    for (const auto& line : c.fx.activity())
        if (line.find("Server saved without") != std::string::npos || line.find("Server deleted") != std::string::npos)
            told.push_back(line);
    const std::string saved = "warning: Server saved without its secrets: no-keyring " + env("THB_SSH_USER_NOSUDO");
    const std::string deleted =
        "warning: Server deleted (no keyring could be reached; one that is not running now may still hold its secrets)";
    EXPECT_EQ(told, (std::vector<std::string>{saved, saved, deleted, deleted}));
}

TEST(ServersNoKeyring, KeyLoginWorksAndSecretsSayWhy) {
    TH_REQUIRE_SSHD();
    for (const char* mode : {"nobus", "bare"}) {
        std::string out;
        EXPECT_TRUE(inner_test_passes(std::string(TH_SOURCE_DIR "/tests/unit/platform/no_keyring.sh ") + mode,
                                      "ServersNoKeyring.DISABLED_InnerKeyLoginWorksAndSecretsSayWhy", out))
            << mode << "\n" << out;
    }
}
