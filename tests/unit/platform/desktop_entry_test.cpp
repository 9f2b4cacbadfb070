/*
 * Checks the text of a desktop entry that opens folders with the program, from escaping single
 * values up to writing, recognising and removing the file. The first two tests work on strings
 * alone, the third writes below a temporary folder named after the process id, and the last
 * derives the entry's path from environment variables that it changes for the whole process and
 * then puts back.
 */
#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

using namespace th::platform;
namespace fs = std::filesystem;

TEST(DesktopEntry, EscapingKeepsValuesOnOneLine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Add to TarnikHub", "Add to TarnikHub"},
        {"a\nExec=evil", "a\\nExec=evil"},
        {"a\r\nb\tc", "a\\r\\nb\\tc"},
        {"back\\slash", "back\\\\slash"},
        {" lead", "\\slead"},
        {"ctl\x01\x7f" "end", "ctlend"},
        {"افزودن به برنامه", "افزودن به برنامه"},
    };
    for (const auto& c : cases) {
        std::string e = desktop_escape(c.in);
        EXPECT_EQ(e, c.out) << c.in;
        EXPECT_EQ(e.find('\n'), std::string::npos);
        // Control characters are dropped, not escaped, so those two cannot come back. Cases
        // without them must survive the round trip.
        if (c.in.find_first_of("\x01\x7f") == std::string::npos) {
            EXPECT_EQ(desktop_unescape(e), c.in);
        }
    }
}

TEST(DesktopEntry, ExecQuotingRoundTrips) {
    for (std::string exe : {"/opt/th/tarnikhub", "/home/u/my apps/th", "/p/$HOME/`x`/a\"b\\c/100%/th", "/p/'q';&|<>*?#()~"}) {
        // Two layers: command-line quoting goes inside and escaping for the file's value goes
        // around it, so reading has to unescape first and split second. The %f is added after
        // exec_quote, which would double its percent sign.
        std::string exec_value = desktop_escape(exec_quote(exe) + " --add %f");
        auto args = exec_split(desktop_unescape(exec_value));
        ASSERT_EQ(args.size(), 3u) << exe;
        EXPECT_EQ(args[0], exe);
        EXPECT_EQ(args[1], "--add");
        EXPECT_EQ(args[2], "%f");
    }
    EXPECT_EQ(exec_quote("/a b/100%"), "\"/a b/100%%\"");
}

TEST(DesktopEntry, WriteStatusRemove) {
    fs::path dir = fs::temp_directory_path() / ("thb-de-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::path file = dir / "applications" / "x.desktop";
    const std::string exe = "/opt/th app/tarnikhub";

    EXPECT_FALSE(folder_entry_runs(file, exe));
    write_folder_entry(file, "Open\nExec=/bin/evil\n[Other]", exe);
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    EXPECT_NE(text.find("\nName=Open\\nExec=/bin/evil\\n[Other]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExec=\"/opt/th app/tarnikhub\" --add %f\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nMimeType=inode/directory;\n"), std::string::npos);
    // Exactly one group and one Exec key whatever the label held.
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), 2);  // the group line and the label's "[Other]"
    EXPECT_EQ(text.find("\n["), std::string::npos);

    EXPECT_TRUE(folder_entry_runs(file, exe));
    // Neither a longer path that begins with the program's nor /opt/th, which is what a split at
    // the space would leave, may count as a match.
    EXPECT_FALSE(folder_entry_runs(file, "/opt/th app/tarnikhub2"));
    EXPECT_FALSE(folder_entry_runs(file, "/opt/th"));

    write_folder_entry(file, "Again", exe);  // replaces
    EXPECT_TRUE(folder_entry_runs(file, exe));
    remove_folder_entry(file);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_NO_THROW(remove_folder_entry(file));
    fs::remove_all(dir);
}

TEST(DesktopEntry, DataHomeFollowsEnvironment) {
    std::string xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(folder_entry_path(), fs::path("/x/data/applications/com.tarnikhub.app-folder.desktop"));
    ::setenv("XDG_DATA_HOME", "relative", 1);  // not absolute: ignored
    ::setenv("HOME", "/h", 1);
    EXPECT_EQ(xdg_data_home(), fs::path("/h/.local/share"));
    // An empty string stands for a variable that was not set, so it is unset again.
    xdg.empty() ? ::unsetenv("XDG_DATA_HOME") : ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
}
