#pragma once
// A project environment whose extensions folder is a temporary one.
#include <sys/stat.h>

#include "../projects/project_env.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "ext/services.hpp"

namespace th::testing {

struct ExtFixture : ProjectEnv {
    explicit ExtFixture(const std::string& tag = "ext") : ProjectEnv(tag) {
        root = base / "ext";
        ext::ensure_ext_root(root);
        subs.ext_root.set(root);
    }
    ext::ExtEnv env() { return ext::ExtEnv{*state, subs.ext_root}; }
    fs::path root;
};

inline fs::path mcp_fixture_bin(const std::string& name) {
    return fs::path(TH_SOURCE_DIR) / "tests/fixtures/mcp/node_modules/.bin" / name;
}

inline fs::path scripted_mcp() {
    return fs::path(TH_SOURCE_DIR) / "tests/stand-ins/mcp-scripted.mjs";
}

}  // namespace th::testing
