// The built-in tools on the conversation's server and the project's deploy, against the test sshd.
#include <unistd.h>

#include "../servers/remote_fixture.hpp"
#include "tool_env.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {

#define TH_REQUIRE_REMOTE() \
    TH_REQUIRE_SSHD();      \
    if (::geteuid() != 0) GTEST_SKIP() << "the remote folders need root"

// A turn whose conversation is attached to the test server as a user without sudo, with its remote
// root in a fresh folder that user owns.
struct RemoteTurn : ToolTurn {
    RemoteDir dir;
    std::string user = env("THB_SSH_USER_NOSUDO");
    std::string server;
    RemoteTurn() {
        RemoteDir::give(dir.path.string(), user);
        server = f.add(user, env("THB_SSH_PASSWORD"));
        conversation.server_id = server;
        conversation.remote_root = dir.path.string();
    }
    std::string file(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
        return dir.file(rel, bytes, mode, user);
    }
    int backups() {
        auto db = st().db.lock();
        SQLite::Statement q(*db, "SELECT COUNT(*) FROM backups WHERE origin=?1");
        q.bind(1, "remote:" + server);
        q.executeStep();
        return q.getColumn(0).getInt();
    }
};

TEST(AiToolExecSsh, RemoteFilesAndSearch) {
    TH_REQUIRE_REMOTE();
    RemoteTurn t;
    t.file("a.txt", "one\nTwo two\n");
    t.file("sub/b.txt", "TWO\n");
    const std::string root = t.dir.path.string();
    auto remote = [](Json args) {
        args["location"] = "remote";
        return args;
    };
    EXPECT_EQ(t.exec("read_file", remote({{"path", "a.txt"}})), "one\nTwo two\n");
    EXPECT_EQ(t.exec("read_file", remote({{"path", "sub/../a.txt"}})), "one\nTwo two\n");
    EXPECT_EQ(t.exec("read_file", remote({{"path", root + "/sub/b.txt"}})), "TWO\n");
    EXPECT_EQ(t.exec("list_files", remote(Json::object())),
              root + "/sub/  (4096 bytes)\n" + root + "/a.txt  (12 bytes)");
    std::string hits = t.exec("search_files", remote({{"query", "two"}}));
    EXPECT_NE(hits.find("a.txt:2: Two two"), std::string::npos) << hits;
    EXPECT_NE(hits.find("b.txt:1: TWO"), std::string::npos) << hits;
    EXPECT_EQ(t.exec("search_files", remote({{"query", "t.o"}})), "");
    // Without a remote root the server's "/" is the base.
    t.conversation.remote_root.clear();
    EXPECT_NE(t.exec("list_files", remote(Json::object())).find("/srv/  ("), std::string::npos);
    // Without a server nothing is reached.
    t.conversation.server_id.reset();
    EXPECT_EQ(t.exec("read_file", remote({{"path", "a.txt"}})), "ERROR: no server attached to this chat");
    EXPECT_EQ(t.exec("frobnicate", remote(Json::object())), "ERROR: no server attached to this chat");
}

TEST(AiToolExecSsh, RemoteWritesKeepTheOldContentOrRefuse) {
    TH_REQUIRE_REMOTE();
    RemoteTurn t;
    const std::string root = t.dir.path.string();
    auto write = [&](const std::string& path, const std::string& content) {
        return t.exec("write_file", {{"location", "remote"}, {"path", path}, {"content", content}});
    };
    // A new file is created; nothing to back up.
    EXPECT_EQ(write("new.txt", "n"), "Remote file " + root + "/new.txt written successfully.");
    EXPECT_EQ(slurp(root + "/new.txt"), "n");
    EXPECT_EQ(t.backups(), 0);
    EXPECT_EQ(t.activity("AI wrote remote file " + root + "/new.txt"), 1);
    // An existing one is kept in the backups first.
    t.file("old.txt", "before");
    EXPECT_EQ(write("old.txt", "after"), "Remote file " + root + "/old.txt written successfully.");
    EXPECT_EQ(slurp(root + "/old.txt"), "after");
    EXPECT_EQ(t.backups(), 1);
    // One whose old content cannot be kept is left alone.
    t.file("big.txt", std::string(5 * 1024 * 1024 + 1, 'b'));
    EXPECT_EQ(write("big.txt", "small"), "ERROR: FILE_TOO_LARGE");
    EXPECT_EQ(std::filesystem::file_size(root + "/big.txt"), 5u * 1024 * 1024 + 1);
    t.dir.file("locked.txt", "root only", 0600);
    EXPECT_EQ(write("locked.txt", "x").rfind("ERROR: SFTP: Permission denied", 0), 0u);
    EXPECT_EQ(slurp(root + "/locked.txt"), "root only");
    EXPECT_EQ(t.backups(), 1);

    // The approval question shows the remote file's current text.
    t.clear_events();
    auto ctx = t.ctx();
    std::thread user([&] { t.ai.approvals.answer(t.wait_approval(), false); });
    ai::approve_tool_call(ctx, ai::ToolCall{"id", "write_file", {{"location", "remote"}, {"path", "old.txt"}}},
                          std::nullopt);
    user.join();
    EXPECT_EQ(t.events_of("approval")[0]["data"]["preview"], Json({{"old", "after"}}));
}

TEST(AiToolExecSsh, RemoteCommandsRunInTheRootOrNotAtAll) {
    TH_REQUIRE_REMOTE();
    RemoteTurn t;
    const std::string root = t.dir.path.string();
    std::filesystem::create_directories(t.dir.path / "sub");
    auto run = [&](const std::string& command, Json extra = Json::object()) {
        extra["location"] = "remote";
        extra["command"] = command;
        return t.exec("run_command", extra);
    };
    EXPECT_EQ(run("pwd; echo oops >&2; exit 4", {{"path", "sub"}}), "exit code: 4\n" + root + "\noops\n");
    EXPECT_EQ(t.activity("AI ran remote command: pwd; echo oops >&2; exit 4"), 1);
    // A trailing comment does not swallow the end of the wrapping.
    EXPECT_EQ(run("echo hi # a note"), "exit code: 0\nhi\n");
    // Through sudo on a server set up for it, the same line runs as root.
    t.conversation.server_id = t.f.add(env("THB_SSH_USER_NOPASSWD"), env("THB_SSH_PASSWORD"), true, "password", "", true);
    EXPECT_EQ(run("id -u; pwd # root?"), "exit code: 0\n0\n" + root + "\n");
    // A root that does not exist runs nothing, not even in the login folder.
    t.conversation.remote_root = root + "/missing";
    std::string got = run("touch " + root + "/ran");
    EXPECT_EQ(got.rfind("exit code: ", 0), 0u);
    EXPECT_NE(got.rfind("exit code: 0", 0), 0u) << got;
    EXPECT_FALSE(std::filesystem::exists(root + "/ran"));
}

TEST(AiToolExecSsh, LogLines) {
    TH_REQUIRE_REMOTE();
    RemoteTurn t;
    std::string lines;
    for (int i = 1; i <= 6000; ++i) lines += "line " + std::to_string(i) + "\n";
    const std::string log = t.file("app.log", lines);
    t.file("empty.log", "");
    auto count = [&](Json extra) {
        extra["source"] = "file";
        extra["target"] = log;
        std::string got = t.exec("read_logs", extra);
        return std::count(got.begin(), got.end(), '\n');
    };
    EXPECT_EQ(count({{"lines", 10000}}), 5000);
    EXPECT_EQ(count({{"lines", 300}}), 300);
    for (Json bad : {Json("50"), Json(-5), Json(2.5), Json(nullptr)}) EXPECT_EQ(count({{"lines", bad}}), 200) << bad;
    EXPECT_EQ(t.exec("read_logs", {{"source", "file"}, {"target", t.dir / "empty.log"}}), "(no log lines)");
    EXPECT_EQ(t.exec("read_logs", {{"source", "file"}}), "ERROR: invalid path");
}

TEST(AiToolExecSsh, DeployPreviewAndDeploy) {
    TH_REQUIRE_REMOTE();
    RemoteTurn t;
    const std::string target = t.dir / "site";
    std::filesystem::create_directories(target);
    RemoteDir::give(target, t.user);
    {
        auto db = t.st().db.lock();
        projects::pin_project(*db, t.project_id, t.server, target);
    }
    // Nothing to send: both lists are one empty line.
    std::string got = t.exec("deploy_preview", Json::object());
    EXPECT_EQ(got.substr(0, got.find('\n')), "DEPLOY PREVIEW (nothing changed)");
    EXPECT_NE(got.find("\nremote: " + target + "\n0 changed, 0 to delete, 0 unchanged\n--- changed ---\n\n--- delete ---\n"),
              std::string::npos)
        << got;
    EXPECT_TRUE(got.ends_with("--- delete ---\n")) << got;

    for (int i = 0; i < 200; ++i) t.put(fmt::format("f{:03}.txt", i), "x");
    got = t.exec("deploy_preview", Json::object());
    EXPECT_NE(got.find("200 changed, 0 to delete, 0 unchanged\n--- changed ---\nf000.txt\n"), std::string::npos) << got;
    EXPECT_NE(got.find("f079.txt\n--- delete ---\n"), std::string::npos);
    EXPECT_EQ(got.find("f080.txt"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(target + "/f000.txt"));

    // The approval question of a deploy shows its plan.
    t.put("sub/z.txt", "zz");
    auto ctx = t.ctx();
    std::thread user([&] { t.ai.approvals.answer(t.wait_approval(), true); });
    EXPECT_TRUE(ai::approve_tool_call(ctx, ai::ToolCall{"id", "deploy_project", Json::object()}, std::nullopt));
    user.join();
    Json plan = t.events_of("approval")[0]["data"]["preview"]["plan"];
    EXPECT_EQ(plan["upload"].size(), 201u) << plan.dump().substr(0, 200);
    EXPECT_EQ(plan["remoteRoot"], target);
    EXPECT_EQ(plan["uploadBytes"], 202);
    EXPECT_EQ(plan["delete"], Json::array());
    EXPECT_EQ(plan["unchanged"], 0);
    EXPECT_TRUE(plan.contains("localRoot"));
    EXPECT_FALSE(std::filesystem::exists(target + "/sub/z.txt"));

    got = t.exec("deploy_project", {{"reason", "ship it"}});
    EXPECT_EQ(got.substr(0, got.find('\n')), "DEPLOY FINISHED SUCCESSFULLY") << got;
    EXPECT_TRUE(std::filesystem::exists(target + "/f199.txt"));
    auto db = t.st().db.lock();
    SQLite::Statement q(*db, "SELECT details FROM activity WHERE category='ai' AND message=?1");
    q.bind(1, "AI redeployed project to " + target);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getString(), "ship it");
}


// Each process from the command's shell up to the sshd that listens: its id and name, its arguments
// and its environment, one line each; then whatever the command finds on its standard input.
constexpr const char* kAncestry =
    "p=$$; while [ \"$p\" -gt 1 ]; do c=$(cat /proc/$p/comm); printf 'PROC %s %s\\n' \"$p\" \"$c\"; "
    "tr '\\0' ' ' </proc/$p/cmdline; echo; tr '\\0' '\\n' </proc/$p/environ; echo; "
    "pp=$(awk '/^PPid:/{print $2}' /proc/$p/status); "
    "[ \"$c\" = sshd ] && [ \"$(cat /proc/$pp/comm)\" != sshd ] && break; p=$pp; done; echo STDIN; cat; echo END";

// Through a sudo that asks for its password the remote tools reach root's files and commands, and the
// password (right or wrong) is in no process's arguments or environment on the way, nor in any answer,
// activity row or event.
TEST(AiToolExecSsh, SudoWithAPasswordKeepsItToSudo) {
    TH_REQUIRE_REMOTE();
    ToolTurn t;
    const std::string user = env("THB_SSH_USER_SUDO"), pw = env("THB_SSH_PASSWORD");
    const std::string wrong = "wrong-" + new_uuid();
    RemoteDir dir;
    std::filesystem::create_directories(dir.path / "private");
    ::chmod((dir.path / "private").c_str(), 0700);
    const std::string conf = dir.file("private/app.conf", "port = 1\n", 0600);
    t.conversation.server_id = t.f.add(user, pw, true, "password", "", true, std::nullopt, pw);
    t.conversation.remote_root = dir.path.string();
    std::mutex mu;
    std::vector<std::string> emitted;
    int sub = t.st().events.subscribe([&](const std::string& name, const Json& p, const std::optional<std::string>&) {
        std::lock_guard lk(mu);
        emitted.push_back(name + " " + p.dump());
    });
    std::vector<std::string> answers;
    auto remote = [&](const std::string& tool, Json args) {
        args["location"] = "remote";
        answers.push_back(t.exec(tool, std::move(args)));
        return answers.back();
    };

    EXPECT_EQ(remote("read_file", {{"path", "private/app.conf"}}), "port = 1\n");
    EXPECT_EQ(remote("write_file", {{"path", "private/app.conf"}, {"content", "port = 2\n"}}),
              "Remote file " + conf + " written successfully.");
    EXPECT_EQ(slurp(conf), "port = 2\n");
    struct stat sb {};
    ASSERT_EQ(::stat(conf.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 0u);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_NE(remote("search_files", {{"path", "private"}, {"query", "PORT"}}).find("app.conf:1: port = 2"),
              std::string::npos);
    const std::string seen = remote("run_command", {{"command", std::string("id -u; ") + kAncestry}});
    EXPECT_EQ(seen.rfind("exit code: 0\n0\n", 0), 0u) << seen;
    EXPECT_NE(seen.find(" sudo\n"), std::string::npos) << seen;  // sudo itself was looked at
    EXPECT_NE(seen.find("STDIN\nEND"), std::string::npos) << seen;

    // A wrong password is refused by sudo, which says nothing of what it was given.
    t.conversation.server_id = t.f.add(user, pw, true, "password", "", true, std::nullopt, wrong);
    EXPECT_NE(remote("run_command", {{"command", "id -u"}}).rfind("exit code: 0", 0), 0u);
    EXPECT_EQ(remote("read_file", {{"path", "private/app.conf"}}).rfind("ERROR: SSH: ", 0), 0u);
    EXPECT_EQ(remote("write_file", {{"path", "private/app.conf"}, {"content", "port = 3\n"}}).rfind("ERROR: SSH: ", 0),
              0u);
    EXPECT_EQ(slurp(conf), "port = 2\n");
    t.st().events.unsubscribe(sub);

    std::vector<std::string> rows;
    {
        auto db = t.st().db.lock();
        SQLite::Statement q(*db, "SELECT message || ' ' || details FROM activity");
        while (q.executeStep()) rows.push_back(q.getColumn(0).getString());
    }
    EXPECT_FALSE(rows.empty());
    for (const auto* list : {&answers, &emitted, &rows})
        for (const auto& text : *list) {
            EXPECT_EQ(text.find(pw), std::string::npos) << text;
            EXPECT_EQ(text.find(wrong), std::string::npos) << text;
        }
}

}  // namespace
