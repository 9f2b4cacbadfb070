#pragma once
// The test sshd of scripts/with-services.sh as the benchmarks reach it: its key user, trusted by the
// fingerprint of its host key.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/proc.hpp"
#include "servers/ssh_session.hpp"

namespace th::bench {

inline std::string env(const char* n) {
    const char* v = std::getenv(n);
    return v ? v : "";
}

inline bool have_test_server() { return !env("THB_SSH_PORT").empty(); }

inline Server key_user_server() {
    std::string fp = run_with_timeout("ssh-keygen", {"-lf", env("THB_SSH_DIR") + "/host_ed25519.pub"}, std::nullopt,
                                      std::chrono::seconds(10))
                         .out;
    Server s;
    s.id = "bench";
    s.host = env("THB_SSH_HOST");
    s.port = static_cast<uint16_t>(std::stoi(env("THB_SSH_PORT")));
    s.username = env("THB_SSH_USER_KEY");
    s.auth_type = "key";
    s.key_path = env("THB_SSH_KEY_ED25519");
    s.host_fingerprint = fp.substr(fp.find("SHA256:"), 50);
    return s;
}

inline std::shared_ptr<servers::SshSession> connect_key_user() {
    return servers::connect_session(key_user_server(), [](std::string_view) { return std::optional<std::string>(); });
}

}  // namespace th::bench
