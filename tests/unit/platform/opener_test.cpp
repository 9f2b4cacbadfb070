/*
 * Starts a shell through start_detached while the test holds an inheritable descriptor open, and
 * reads back whether the shell has it too.
 */
#include "platform/opener.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../support/waits.hpp"

namespace fs = std::filesystem;

TEST(StartDetached, InheritsNoDescriptorAboveStandardOnes) {
    char tmpl[] = "/tmp/th-detached-XXXXXX";
    fs::path dir = ::mkdtemp(tmpl);
    int leak = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC, like a library's careless descriptor
    ASSERT_GT(leak, 2);
    fs::path out = dir / "out";
    std::string fd = std::to_string(leak);
    // The shell looks itself up under /proc by its own pid. The rename makes `out` appear with its
    // content complete, as the wait only checks that it exists.
    th::platform::start_detached(
        "/bin/sh", {"-c", "if [ -e /proc/$$/fd/" + fd + " ]; then echo open; else echo closed; fi > out.tmp && mv out.tmp out"},
        dir, true);
    th::test::wait_until([&] { return fs::exists(out); });
    ::close(leak);
    std::ifstream f(out);
    std::string word;
    f >> word;
    EXPECT_EQ(word, "closed");
    fs::remove_all(dir);
}
