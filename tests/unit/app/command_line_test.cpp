// The program's own command line on a machine without a display: help and version need nothing,
// and the desktop start without a display points at the headless mode.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/proc.hpp"
#include "../support/fixture_tree.hpp"

using namespace th;

namespace {

ProcOutput run_without_display(const std::vector<std::string>& args, const test::TempDir& dir) {
    return run_with_timeout(TH_EXE, args, std::nullopt, std::chrono::seconds(20),
                            {{"HOME", dir.str()}, {"XDG_RUNTIME_DIR", dir.str()},
                             {"XDG_DATA_HOME", (dir / "data").string()}},
                            std::chrono::milliseconds(10), {"DISPLAY", "WAYLAND_DISPLAY"});
}

}  // namespace

TEST(CommandLine, HelpAndVersionWorkWithoutADisplay) {
    test::TempDir dir;
    for (const char* flag : {"--help", "-h"}) {
        auto help = run_without_display({flag}, dir);
        EXPECT_EQ(help.code, 0) << flag << help.err;
        EXPECT_EQ(help.err, "") << flag;
        for (const char* arg : {"--add FOLDER", "--serve", "--port N", "--data-dir DIR", "--test-hooks",
                                "--list-commands", "--help", "--version", "TarnikHub listening on http://127.0.0.1:"})
            EXPECT_NE(help.out.find(arg), std::string::npos) << flag << ": " << arg << "\n" << help.out;
    }
    auto version = run_without_display({"--version"}, dir);
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out, "TarnikHub 1.5.3\n");
    // Nothing was set up for either.
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(CommandLine, WithoutADisplayTheDesktopStartNamesTheHeadlessMode) {
    test::TempDir dir;
    auto r = run_without_display({}, dir);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("error while running TarnikHub: cannot open the display"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("tarnikhub --serve"), std::string::npos) << r.err;
    auto bad = run_without_display({"--serve", "--port", "x"}, dir);
    EXPECT_EQ(bad.code, 2);
    EXPECT_NE(bad.err.find("--help"), std::string::npos) << bad.err;
}

// The headless arguments are the program's own: one it does not know, or one without its value, ends
// the start before any data folder is made, naming the argument and pointing to --help. A misspelt
// --data-dir would otherwise start on the default data folder.
TEST(CommandLine, AHeadlessStartRefusesWhatItDoesNotKnow) {
    test::TempDir dir;
    const std::string data = (dir / "chosen").string();
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"--serve", "--data-dir", data, "--bogus", "--data-dri", "X"}, "unknown argument: --bogus"},
        {{"--serve", "--data-dri", data}, "unknown argument: --data-dri"},
        {{"--serve", "--data-dir", data, "serve"}, "unknown argument: serve"},
        {{"--serve", "--data-dir", data, "--add"}, "--add needs a folder"},
        {{"--serve", "--data-dir"}, "--data-dir needs a folder"},
        {{"--serve", "--data-dir", data, "--port"}, "--port needs a number"},
        {{"--serve", "--data-dir", data, "--add", (dir / "caf\xe9").string()},
         "--add: the folder name is not UTF-8 text, so it cannot be added: " + dir.str() + "/caf\xef\xbf\xbd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        auto r = run_without_display(c.args, dir);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("tarnikhub: " + c.says + "\n", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("tarnikhub --help"), std::string::npos) << r.err;
        EXPECT_FALSE(std::filesystem::exists(data));
        EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    }
}

// The desktop start refuses a folder name that is not UTF-8 as the headless start does, before it
// looks for a display or a running program: the page would take another folder for it.
TEST(CommandLine, ADesktopStartRefusesAFolderNameThatIsNotText) {
    test::TempDir dir;
    const auto odd = dir / "caf\xff";
    std::filesystem::create_directories(odd);
    auto r = run_without_display({"--add", odd.string()}, dir);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("tarnikhub: --add: the folder name is not UTF-8 text, so it cannot be added: " + dir.str() +
                              "/caf\xef\xbf\xbd\n",
                          0),
              0u)
        << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "data"));
    // Only the first --add is the folder, as everywhere.
    auto later = run_without_display({"--add", "/srv/a", "--add", odd.string()}, dir);
    EXPECT_EQ(later.code, 1) << later.err;
    EXPECT_NE(later.err.find("cannot open the display"), std::string::npos) << later.err;
}
