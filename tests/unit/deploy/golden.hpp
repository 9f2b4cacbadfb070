#pragma once
// Texts pinned in tests/fixtures/link: a change to a remote script must show up as a change of its
// golden file. THB_UPDATE_GOLDEN=1 rewrites the files from the code (then review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace th::test {

inline void expect_golden(const std::string& name, const std::string& text) {
    const std::string path = std::string(TH_SOURCE_DIR) + "/tests/fixtures/link/" + name;
    if (const char* u = std::getenv("THB_UPDATE_GOLDEN"); u && std::string(u) == "1") std::ofstream(path, std::ios::binary) << text;
    std::ifstream in(path, std::ios::binary);
    std::string want{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(text, want) << "golden file " << path;
}

}  // namespace th::test
