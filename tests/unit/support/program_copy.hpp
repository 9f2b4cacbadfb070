#pragma once
// The built program placed in a test's own folder before it is started. The program keeps its
// extensions folder beside itself when it can write there, so one started from the build folder
// would leave that folder behind in the build tree.
#include <filesystem>
#include <string>

namespace th::test {

// `dir`/tarnikhub: a hard link to the built program where the file system allows one, else a copy.
inline std::string program_in(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    fs::path exe = dir / "tarnikhub";
    std::error_code ec;
    if (fs::exists(exe, ec)) return exe.string();
    fs::create_hard_link(TH_EXE, exe, ec);
    if (ec) fs::copy_file(TH_EXE, exe, fs::copy_options::overwrite_existing);
    return exe.string();
}

}  // namespace th::test

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/proc.hpp"
#include "fixture_tree.hpp"

namespace th::test {

// Set in the environment of a test run by `rerun_in_copy`.
inline constexpr const char* kInProgramCopy = "THB_TEST_IN_PROGRAM_COPY";

inline bool in_program_copy() { return std::getenv(kInProgramCopy) != nullptr; }

// Runs the current test once more in this test program linked into `dir` (hard link, else a copy):
// code that falls back to a folder beside the running program then keeps it inside `dir`. The copy's
// failures fail this test.
inline void rerun_in_copy(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    fs::path exe = dir / "unit_tests";
    std::error_code ec;
    fs::create_hard_link(fs::read_symlink("/proc/self/exe"), exe, ec);
    if (ec) fs::copy_file("/proc/self/exe", exe, fs::copy_options::overwrite_existing);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = std::string(info->test_suite_name()) + "." + info->name();
    ProcOutput o = run_with_timeout(exe.string(), {"--gtest_filter=" + filter}, std::nullopt,
                                    std::chrono::seconds(120), {{kInProgramCopy, "1"}});
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("[  PASSED  ] 1 test"), std::string::npos) << o.out;
}

}  // namespace th::test

// Runs the current test in a copy of the test program inside a temporary folder of its own, and
// returns: the lines after it run only in the copy.
#define TH_RUN_IN_PROGRAM_COPY()                               \
    if (!::th::test::in_program_copy()) {                      \
        ::th::test::TempDir program_dir_;                      \
        ::th::test::rerun_in_copy(program_dir_.path());        \
        return;                                                \
    }
