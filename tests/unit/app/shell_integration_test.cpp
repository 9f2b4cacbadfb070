/*
 * Checks the file manager entry that adds a folder to the program, from the clean-up of its label
 * to the commands that write, report and remove it. Commands go through a real Dispatcher, and the
 * results are read from the return value, the desktop file on disk and the activity events. The
 * fixture points XDG_DATA_HOME at a folder of its own, so the entries of the user running the
 * tests are not touched.
 */
#include "app/shell_integration.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/runtime.hpp"
#include "core/dispatcher.hpp"
#include "core/migrations.hpp"
#include "core/state.hpp"
#include "platform/desktop_entry.hpp"

using namespace th;
namespace fs = std::filesystem;

namespace {

// A file that is not there reads as an empty string, so a missing entry shows up as a failed
// search in the caller.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Holds one state and one dispatcher per test. The event handler and the registered commands refer
// to members of this object, so both must be gone before it is.
struct ShellCommands : ::testing::Test {
    fs::path dir;
    std::string saved_xdg;
    app::Subsystems subs;
    std::shared_ptr<AppState> st;
    std::unique_ptr<Dispatcher> d;
    std::vector<std::string> activity;

    void SetUp() override {
        // The process id keeps test programs running side by side apart; a folder left by an
        // earlier run with the same id is cleared first.
        dir = fs::temp_directory_path() / ("thb-sc-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        // An unset and an empty variable are both remembered as an empty string, and TearDown
        // unsets the variable for either.
        if (const char* x = std::getenv("XDG_DATA_HOME")) saved_xdg = x;
        ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        auto conn = std::make_unique<SQLite::Database>((dir / "t.sqlite").string(),
                                                       SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The tables have to exist before AppState takes over the connection.
        migrate(*conn, app::migration_steps());
        st = std::make_shared<AppState>(std::move(conn), dir, false);
        // Collects the messages of activity events in the order they are sent, so tests can check
        // what was logged and also that nothing was.
        st->events.subscribe([this](const std::string& n, const Json& p, const std::optional<std::string>&) {
            if (n == "activity") activity.push_back(p.value("message", ""));
        });
        d = std::make_unique<Dispatcher>(st);
        app::register_all_commands(d->registry(), subs);
    }
    void TearDown() override {
        // The dispatcher was built on the state and goes first; the folder goes last, once the
        // database in it has been let go.
        d.reset();
        st.reset();
        saved_xdg.empty() ? ::unsetenv("XDG_DATA_HOME") : ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
        fs::remove_all(dir);
    }
    fs::path entry() const { return dir / "data" / "applications" / "com.tarnikhub.app-folder.desktop"; }
};

}  // namespace

// The label is trimmed first, an ideographic space (U+3000) counting as blank, and a label with
// nothing left becomes the default. The cut at 80 counts letters: the Persian one takes two bytes
// in UTF-8, so 100 of them, 200 bytes, become 80 letters in 160 bytes.
TEST(ContextMenuLabel, TrimCutDefault) {
    EXPECT_EQ(app::context_menu_label("  Open here \t"), "Open here");
    EXPECT_EQ(app::context_menu_label(""), "Add to TarnikHub");
    EXPECT_EQ(app::context_menu_label(" \u3000 "), "Add to TarnikHub");
    EXPECT_EQ(app::context_menu_label(repeat("a", 100)), repeat("a", 80));
    EXPECT_EQ(app::context_menu_label(repeat("پ", 100)), repeat("پ", 80));  // letters, not bytes
    EXPECT_EQ(app::context_menu_label(repeat("پ", 80)), repeat("پ", 80));
}

TEST_F(ShellCommands, EnableStatusRemove) {
    EXPECT_EQ(d->call("shell_integration_status", Json::object()), std::make_pair(true, Json(false)));

    auto r = d->call("shell_integration_set", {{"enabled", true}, {"label", "  افزودن به تارنیک  "}});
    ASSERT_TRUE(r.first) << r.second;
    EXPECT_EQ(r.second, Json(nullptr));
    const std::string text = read_file(entry());
    // The line breaks on both sides make this match the whole Name line, so blanks left around the
    // label would fail it.
    EXPECT_NE(text.find("\nName=افزودن به تارنیک\n"), std::string::npos) << text;
    // The quote closes the program's path, which may hold spaces; %f is the desktop entry code for
    // the one file or folder chosen.
    EXPECT_NE(text.find("\" --add %f\n"), std::string::npos) << text;
    EXPECT_EQ(d->call("shell_integration_status", Json::object()), std::make_pair(true, Json(true)));

    // Enabling again rewrites and logs again.
    ASSERT_TRUE(d->call("shell_integration_set", {{"enabled", true}, {"label", ""}}).first);
    EXPECT_NE(read_file(entry()).find("\nName=Add to TarnikHub\n"), std::string::npos);

    // An entry made by a copy of the program elsewhere does not count.
    platform::write_folder_entry(entry(), "x", "/elsewhere/tarnikhub");
    EXPECT_EQ(d->call("shell_integration_status", Json::object()), std::make_pair(true, Json(false)));

    ASSERT_TRUE(d->call("shell_integration_set", {{"enabled", false}, {"label", "x"}}).first);
    EXPECT_FALSE(fs::exists(entry()));
    // Removing an entry that is already gone succeeds and is logged like any other removal.
    ASSERT_TRUE(d->call("shell_integration_set", {{"enabled", false}, {"label", "x"}}).first);  // nothing there
    // Two entries for enabling and two for removing. The entry written directly by
    // write_folder_entry did not pass through the command and adds none.
    EXPECT_EQ(activity, (std::vector<std::string>{"Explorer context menu enabled", "Explorer context menu enabled",
                                                  "Explorer context menu removed", "Explorer context menu removed"}));
}

TEST_F(ShellCommands, ArgumentsAndWriteFailures) {
    auto r = d->call("shell_integration_set", {{"enabled", true}});
    EXPECT_EQ(r.second, "invalid args `label` for command `shell_integration_set`: command shell_integration_set missing required key label");
    // A text in place of the boolean is refused, not converted.
    r = d->call("shell_integration_set", {{"enabled", "yes"}, {"label", "x"}});
    EXPECT_FALSE(r.first);

    // The applications folder cannot be made: an IO error and no activity entry.
    fs::create_directories(dir / "data");
    // A plain file takes the name of the folder that the entry needs.
    std::ofstream(dir / "data" / "applications") << "a file";
    r = d->call("shell_integration_set", {{"enabled", true}, {"label", "x"}});
    EXPECT_FALSE(r.first);
    EXPECT_TRUE(r.second.get<std::string>().starts_with("IO: ")) << r.second;
    // Covers all three failed calls of this test, the two with bad arguments included.
    EXPECT_TRUE(activity.empty());
    EXPECT_EQ(d->call("shell_integration_status", Json::object()), std::make_pair(true, Json(false)));
}
