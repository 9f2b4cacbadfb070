#pragma once
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "../../stand-ins/update_server.hpp"
#include "../support/fixture_tree.hpp"
#include "tarnik-update/agent.hpp"
#include "tarnik-update/sha256.hpp"

namespace th::test {

// One CA for the whole run: making it costs a few openssl runs.
inline const TestCa& test_ca() {
    static TempDir dir;
    static TestCa ca(dir.path());
    return ca;
}

// The update client as the test hooks set it up: the test CA trusted, http to 127.0.0.1 allowed.
inline update::AgentOptions trusting_agent() {
    update::AgentOptions o;
    o.allow_loopback_http = true;
    o.ca_file = test_ca().ca_pem.string();
    return o;
}

inline std::string sha256_of(std::string_view bytes) {
    update::Sha256 h;
    h.add(bytes);
    return h.hex();
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A package of n bytes with a recognisable pattern.
inline std::string package_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

inline std::string manifest_for(const std::string& version, const std::string& url, const std::string& sha256,
                                std::uint64_t size = 0) {
    return R"({"version":")" + version + R"(","date":"2026-12-01","notes":["<b>bold</b>"],"linux-x64":{"url":")" +
           url + R"(","sha256":")" + sha256 + R"(","size":)" + std::to_string(size) + "}}";
}

}  // namespace th::test
