// The built-in tools on a local project folder, and the answers that need no server.
#include <signal.h>

#include <chrono>

#include "tool_env.hpp"
#include "../support/processes.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

// Pins the exact answers of the executor for the local folder and for calls that lack a server or
// a pinned project. The file holds 6 + 11 = 17 bytes, which is the size the listing has to show.
TEST(AiToolExec, LocationsAndAttachments) {
    ToolTurn t;
    t.put("src/a.txt", "Alpha\nbeta ALPHA\n");
    std::filesystem::create_directories(t.project_dir.path() / "empty");
    struct Case {
        std::string tool;
        Json args;
        std::string expect;
    };
    // A location must match exactly, so "Remote" is refused, while one that is no string (7) falls
    // back to the local folder. The search ignores case but takes the query literally: "a.ph"
    // finds nothing although "Alpha" would match it as a pattern. An expectation ending in "*" is
    // a prefix.
    std::vector<Case> cases = {
        {"list_files", Json::object(), "empty/  (0 bytes)\nsrc/  (0 bytes)"},
        {"list_files", {{"path", "src"}, {"location", "local"}}, "src/a.txt  (17 bytes)"},
        {"list_files", {{"path", "empty"}}, ""},
        {"list_files", {{"path", "src"}, {"location", "Remote"}}, "ERROR: invalid location"},
        {"list_files", {{"location", 7}}, "empty/  (0 bytes)\nsrc/  (0 bytes)"},
        {"read_file", {{"path", "src/a.txt"}}, "Alpha\nbeta ALPHA\n"},
        {"read_file", {{"path", "/etc/passwd"}}, "ERROR: ACCESS_DENIED::/etc/passwd is outside the project folder"},
        {"search_files", {{"query", "alpha"}}, "src/a.txt:1: Alpha\nsrc/a.txt:2: beta ALPHA"},
        {"search_files", {{"query", "a.ph"}}, ""},
        {"search_files", {{"query", "x"}, {"path", "nowhere"}}, "ERROR: IO: *"},
        {"use_skill", {{"skill", "x"}}, "ERROR: unknown tool"},
        {"frobnicate", Json::object(), "ERROR: unknown tool"},
        {"read_logs", Json::object(), "ERROR: no server attached to this chat"},
        {"list_files", {{"location", "remote"}}, "ERROR: no server attached to this chat"},
        {"project_services", Json::object(), "ERROR: project is not pinned to a server"},
        {"deploy_preview", Json::object(), "ERROR: project is not pinned to a server"},
        {"deploy_project", Json::object(), "ERROR: project is not pinned to a server"},
    };
    for (const auto& c : cases) {
        std::string got = t.exec(c.tool, c.args);
        // The star is dropped and rfind with position 0 can match only at the start, so "ERROR:
        // IO: *" accepts whatever system message follows.
        if (!c.expect.empty() && c.expect.back() == '*')
            EXPECT_EQ(got.rfind(c.expect.substr(0, c.expect.size() - 1), 0), 0u) << c.tool << " " << got;
        else
            EXPECT_EQ(got, c.expect) << c.tool << " " << c.args.dump();
    }
    // Without a project every local tool says so first, also an unknown one.
    t.conversation.project_id.reset();
    // The arguments are empty on purpose: the missing project is reported before a missing path or
    // command could be.
    for (const char* tool : {"read_file", "write_file", "run_command", "frobnicate"})
        EXPECT_EQ(t.exec(tool, Json::object()), "ERROR: no local project attached to this chat") << tool;
}

// Covers replacing a file, creating one whose parent folders do not exist yet, and a path that
// leaves the project through a link.
TEST(AiToolExec, LocalWrites) {
    ToolTurn t;
    t.put("keep.txt", "old");
    EXPECT_EQ(t.exec("write_file", {{"path", "keep.txt"}, {"content", "new"}}), "File keep.txt written successfully.");
    EXPECT_EQ(t.read("keep.txt"), "new");
    EXPECT_EQ(t.exec("write_file", {{"path", "deep/er/n.txt"}, {"content", "n"}}),
              "File deep/er/n.txt written successfully.");
    EXPECT_EQ(t.read("deep/er/n.txt"), "n");
    // The old content went to the backups.
    {
        // The scope gives the database lock back before activity() takes it again below.
        auto db = t.st().db.lock();
        EXPECT_GE(db->execAndGet("SELECT COUNT(*) FROM backups").getInt(), 1);
    }
    // The path out/x.txt looks as if it lies inside the project; only resolving the link shows
    // that it ends in /tmp.
    std::filesystem::create_symlink("/tmp", t.project_dir.path() / "out");
    EXPECT_EQ(t.exec("write_file", {{"path", "out/x.txt"}, {"content", "n"}}).rfind("ERROR: ACCESS_DENIED::", 0), 0u);
    EXPECT_FALSE(std::filesystem::exists("/tmp/x.txt") && t.activity("AI wrote local file out/x.txt"));
    EXPECT_EQ(t.activity("AI wrote local file keep.txt"), 1);
    // A refused write leaves no activity row, unlike the successful one above.
    EXPECT_EQ(t.activity("AI wrote local file out/x.txt"), 0);
}

// The refusal may repeat only the path the caller gave. Naming the resolved target would tell the
// model about folders outside the project.
TEST(AiToolExec, ALinkOutOfTheProjectKeepsItsTargetToItself) {
    ToolTurn t;
    TempDir outside;
    const std::string secret = (outside.path() / "hidden-name").string();
    std::filesystem::create_directories(secret);
    { std::ofstream(secret + "/key.txt") << "k"; }
    std::filesystem::create_directory_symlink(secret, t.project_dir.path() / "dir_link");
    std::filesystem::create_symlink(secret + "/key.txt", t.project_dir.path() / "file_link");
    struct Case {
        // new.txt does not exist yet, so for that write the link has to be noticed in the parent
        // folder. The last path shows that the message keeps the caller's spelling, dots included.
        std::string tool, path;
    } cases[] = {
        {"read_file", "file_link"},         {"read_file", "dir_link/key.txt"}, {"list_files", "dir_link"},
        {"search_files", "dir_link"},       {"write_file", "file_link"},       {"write_file", "dir_link/new.txt"},
        {"list_files", "./dir_link/../dir_link"},
    };
    for (const auto& c : cases) {
        // Each call carries path, query and content together, so one loop serves all four tools.
        std::string got = t.exec(c.tool, {{"path", c.path}, {"query", "k"}, {"content", "x"}});
        EXPECT_EQ(got, "ERROR: ACCESS_DENIED::" + c.path + " is outside the project folder") << c.tool;
        EXPECT_EQ(got.find(outside.path().string()), std::string::npos) << got;
    }
    // The writes would have put "x" here, so the old "k" proves that none went through the link.
    std::ifstream in(secret + "/key.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "k");
    EXPECT_FALSE(std::filesystem::exists(secret + "/new.txt"));
}

TEST(AiToolExec, LocalCommands) {
    ToolTurn t;
    // The blank line before the stderr heading is the newline of pwd followed by the separator's
    // own. The folder is made canonical because the temporary path may itself contain links.
    EXPECT_EQ(t.exec("run_command", {{"command", "pwd; echo err >&2; exit 3"}}),
              "exit code: 3\n--- stdout ---\n" + std::filesystem::canonical(t.project_dir.path()).string() +
                  "\n\n--- stderr ---\nerr\n");
    EXPECT_EQ(t.activity("AI ran local command: pwd; echo err >&2; exit 3"), 1);
    // Standard input is empty, not the application's.
    EXPECT_EQ(t.exec("run_command", {{"command", "cat; echo done"}}), "exit code: 0\n--- stdout ---\ndone\n\n--- stderr ---\n");
    // The shell kills itself with a signal, so there is no exit code to report and the text says
    // None.
    EXPECT_EQ(t.exec("run_command", {{"command", "kill -9 $$"}}), "exit code: None\n--- stdout ---\n\n--- stderr ---\n");

    // An endless stream is kept only in part, and the command still ends.
    std::string flood = t.exec("run_command", {{"command", "head -c 20000000 /dev/zero | tr '\\0' a; echo"}});
    // The status is that of the last echo, so the shell got past the flood. The bound is 9 * 1024
    // * 1024 = 9437184 bytes, less than half of the 20000000 written.
    EXPECT_EQ(flood.rfind("exit code: 0\n--- stdout ---\naaa", 0), 0u) << flood.substr(0, 100);
    EXPECT_LT(flood.size(), 9u * 1024 * 1024);

    // Past the limit the whole process group goes, children included.
    const std::string stall = "sleep 60 & echo $$ > pid; sleep 60; wait";
    // The shell writes its own pid here, which is used below as the id of the process group.
    const auto pid_file = t.project_dir.path() / "pid";
    auto group = pid_before_limit([&](std::optional<std::chrono::milliseconds> limit) {
        // Without the removal, a run stopped before it wrote its pid would hand back the pid of an
        // earlier run.
        std::filesystem::remove(pid_file);
        // exec() builds its context afterwards, so the new limit applies to this run; without a
        // given limit it is 1500 ms.
        t.limits.command = limit.value_or(1500ms);
        // The message has a fixed text and says 10 min even under this much shorter limit.
        EXPECT_EQ(t.exec("run_command", {{"command", stall}}), "ERROR: command timed out (10 min)");
        return pid_in(pid_file);
    });
    ASSERT_TRUE(group) << "the command never got as far as writing its pid";
    // The sleep put in the background is a member of the group too, so ending the shell alone
    // would not pass.
    EXPECT_EQ(members_left(*group), std::vector<int>{}) << "the command's processes outlived the limit";
    // A command that ran out of time is not logged, whereas one that ended with exit code 3 was.
    EXPECT_EQ(t.activity("AI ran local command: " + stall), 0);

    // A turn that knows no project folder runs nothing.
    auto c = t.ctx();
    // The conversation still has its project here and only the context lacks the folder, hence a
    // different error from the one for a chat without a project. exec() would build its own
    // context, so the executor is called directly.
    c.project_dir.reset();
    EXPECT_EQ(error_of([&] { ai::run_builtin_tool(c, ai::ToolCall{"x", "run_command", {{"command", "touch r"}}}); }),
              "no project");
    EXPECT_FALSE(std::filesystem::exists(t.project_dir.path() / "r"));
}

}  // namespace
