// Private keys: every format the connection reads logs in to the test sshd; bad files fail with a
// clear text and never prompt.
#include "servers/keys.hpp"

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "servers/exec.hpp"
#include "servers/ppk.hpp"
#include "ssh_env.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}
}  // namespace

TEST(SshKeys, PuttyKeysOfEachVersionCipherAndTypeLogIn) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    auto dir = f.fx.dir.path();
    write_file(dir / "pass", "pa ss\n");
    std::vector<std::string> ids;
    for (std::string type : {"ed25519", "ecdsa", "rsa"})
        for (int version : {2, 3})
            for (bool encrypted : {false, true}) {
                std::string src = env(("THB_SSH_KEY_" + std::string(type == "ed25519" ? "ED25519" : type == "ecdsa" ? "ECDSA" : "RSA")).c_str());
                std::string out = (dir / fmt::format("{}-{}-{}.ppk", type, version, encrypted)).string();
                std::vector<std::string> args = {src, "-O", "private", "-o", out, "--ppk-param",
                                                 fmt::format("version={}", version)};
                if (version == 3) args.back() += ",kdf=argon2id,memory=1024,passes=1";
                if (encrypted) {
                    args.push_back("--new-passphrase");
                    args.push_back((dir / "pass").string());
                }
                ProcOutput p = run_with_timeout("puttygen", args, std::nullopt, 30s);
                ASSERT_EQ(p.code, 0) << p.err;
                ids.push_back(f.add(env("THB_SSH_USER_KEY"), std::nullopt, true, "key", out, false,
                                    encrypted ? std::optional<std::string>("pa ss") : std::nullopt));
            }
    std::vector<std::thread> logins;
    for (auto& id : ids)
        logins.emplace_back([&f, id] {
            auto s = f.connect(id);
            EXPECT_EQ(servers::exec(s, "id -un", 60s).stdout_text, env("THB_SSH_USER_KEY") + "\n") << id;
        });
    for (auto& t : logins) t.join();

    // The encrypted file: a wrong passphrase, and none stored.
    std::string enc = (dir / "ed25519-3-true.ppk").string();
    EXPECT_EQ(error_of([&] { servers::load_private_key(enc, "wrong"); }),
              "SSH: cannot load key " + enc + ": wrong passphrase or corrupt key file");
    EXPECT_EQ(error_of([&] { servers::load_private_key(enc, std::nullopt); }),
              "SSH: cannot load key " + enc + ": the key is encrypted and no passphrase is stored");
    // A changed byte in the public part fails the MAC.
    std::string text = sh("cat " + quote((dir / "ecdsa-2-false.ppk").string())).out;
    size_t at = text.find("Public-Lines: ") + 20;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    write_file(dir / "bad.ppk", text);
    EXPECT_NE(error_of([&] { servers::load_private_key((dir / "bad.ppk").string(), std::nullopt); })
                  .find("corrupt key file"),
              std::string::npos);
}

TEST(SshKeys, OpenSshAndPemKeysAndTheHomeFolder) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    auto dir = f.fx.dir.path();
    // An encrypted OpenSSH key under ~/.ssh with its passphrase in the store.
    std::filesystem::create_directories(std::filesystem::path(env("HOME")) / ".ssh");
    std::string name = "thb_" + new_uuid().substr(0, 8);
    std::string home_key = env("HOME") + "/.ssh/" + name;
    ASSERT_EQ(sh("cp " + env("THB_SSH_KEY_ECDSA") + " " + home_key + " && ssh-keygen -q -p -N 'pp' -a 2 -f " + home_key).code, 0);
    // The RSA key as PKCS#8 PEM, encrypted.
    std::string pem = (dir / "rsa.pem").string();
    // (OpenSSL refuses passphrases under five characters for this format.)
    ASSERT_EQ(sh("cp " + env("THB_SSH_KEY_RSA") + " " + pem + " && ssh-keygen -q -p -N 'pq-pem' -m PKCS8 -f " + pem).code, 0);
    ASSERT_EQ(sh("head -1 " + pem).out, "-----BEGIN ENCRYPTED PRIVATE KEY-----\n");
    std::string a = f.add(env("THB_SSH_USER_KEY"), std::nullopt, true, "key", "~/.ssh/" + name, false, "pp");
    std::string b = f.add("root", std::nullopt, true, "key", pem, false, "pq-pem");
    EXPECT_EQ(servers::exec(f.connect(a), "id -un", 60s).stdout_text, env("THB_SSH_USER_KEY") + "\n");
    EXPECT_EQ(servers::exec(f.connect(b), "id -un", 60s).stdout_text, "root\n");
    // Without its passphrase the encrypted key fails, without a prompt.
    std::string c = f.add(env("THB_SSH_USER_KEY"), std::nullopt, true, "key", home_key);
    EXPECT_EQ(error_of([&] { f.connect(c); }),
              "SSH: cannot load key " + home_key + ": the key is encrypted and no passphrase is stored");
    // A key the server does not accept.
    sh("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "stranger").string());
    std::string d = f.add(env("THB_SSH_USER_KEY"), std::nullopt, true, "key", (dir / "stranger").string());
    EXPECT_EQ(error_of([&] { f.connect(d); }), "SSH: AUTH_FAILED");
}

TEST(SshKeys, FilesThatDoNotLoad) {
    TempDir dir;
    std::string missing = (dir / "missing").string();
    EXPECT_EQ(error_of([&] { servers::load_private_key(missing, std::nullopt); }),
              "SSH: cannot load key " + missing + ": cannot open the file");
    write_file(dir / "junk", "not a key at all\n");
    std::string junk = (dir / "junk").string();
    EXPECT_EQ(error_of([&] { servers::load_private_key(junk, std::nullopt); }),
              "SSH: cannot load key " + junk + ": not a private key in a format this program reads");
    write_file(dir / "ppk", "PuTTY-User-Key-File-3: ssh-dss\nEncryption: none\nComment: x\nPublic-Lines: 1\nAAAA\n"
                            "Private-Lines: 1\nAAAA\nPrivate-MAC: 00\n");
    EXPECT_NE(error_of([&] { servers::load_private_key((dir / "ppk").string(), std::nullopt); }).find("cannot load key"),
              std::string::npos);
    write_file(dir / "rsa", "-----BEGIN RSA PRIVATE KEY-----\nnot base64 at all\n-----END RSA PRIVATE KEY-----\n");
    EXPECT_EQ(error_of([&] { servers::load_private_key((dir / "rsa").string(), std::nullopt); }),
              "SSH: RSA_KEY_UNSUPPORTED");
    EXPECT_EQ(servers::expand_key_path("~/.ssh/id"), std::string(getenv("HOME")) + "/.ssh/id");
    EXPECT_EQ(servers::expand_key_path("/abs/~x"), "/abs/~x");
    EXPECT_EQ(servers::expand_key_path(""), "");
}
