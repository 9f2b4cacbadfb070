// No value that reaches a program on a server as a path or a name is ever read there as one of its
// options: every remote command that takes one from the user, a stored record or the model, with
// the values that would do harm as options, against the test sshd through sudo.
#include <pwd.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <functional>

#include "../servers/remote_fixture.hpp"
#include "../servers/standin_env.hpp"
#include "deploy/services.hpp"
#include "servers/services.hpp"
#include "tool_env.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What programs print when they took a value for one of their options.
constexpr const char* kOptionTelltales[] = {"Usage:",          "usage:",           "invalid option",
                                            "unrecognized option", "unknown predicate", "Illegal option",
                                            "illegal option",  "Try '",            "unknown option"};

// Folds a command or tool result into one text, so a slot can be judged by plain string search. A
// JSON string is taken raw, without quotes, and other JSON is dumped; with the prefix a refusal
// reads "error: invalid unit: ..." from its first character.
std::string outcome(const std::pair<bool, Json>& r) {
    const std::string text = r.second.is_string() ? r.second.get<std::string>() : r.second.dump();
    return (r.first ? "ok: " : "error: ") + text;
}

}  // namespace

TEST(RemoteOptionSafety, NoValueIsReadAsAnOptionOnTheServer) {
    TH_REQUIRE_SSHD();
    if (::geteuid() != 0) GTEST_SKIP() << "the login user's home is prepared as root";
    const std::string user = env("THB_SSH_USER_NOPASSWD"), pw = env("THB_SSH_PASSWORD");
    StandinState state(user);
    ToolTurn turn;
    // The dispatcher shares the state of the tool turn, so the server added below is known to the
    // commands and the AI tools alike.
    Dispatcher d{turn.f.fx.st};
    servers::register_commands(d.registry(), *turn.f.sv);
    const std::string id = turn.f.add(user, pw, true, "password", "", true);
    // The AI tools get no server id in their arguments; the conversation carries it.
    turn.conversation.server_id = id;
    auto call = [&](const std::string& name, Json args) { return outcome(d.call(name, std::move(args))); };

    // Commands run in the login user's home: what a misread option would do, it does there. A folder
    // named like the first value shows that find takes the value as the folder it is.
    struct passwd* pwd = ::getpwnam(user.c_str());
    // Stops here for an unknown user, since the next line would read through a null pointer.
    ASSERT_NE(pwd, nullptr);
    // Copied into a path at once, because a later getpwnam call may overwrite the record it
    // returned.
    const fs::path home = pwd->pw_dir;
    // "-fprint x" is one value with a space: if a shell split it, find would create the file x,
    // which is why x is removed and checked. "-n" is also an option that journalctl is given on
    // purpose, so the last check treats it apart.
    const std::vector<std::string> values = {"-delete", "-fprint x", "--help", "-rf", "-n"};
    // The error_code overloads keep a missing entry or a failed removal from throwing, which
    // matters because this also runs from a destructor.
    auto clean_home = [&] {
        std::error_code ec;
        for (const auto& v : values) fs::remove_all(home / v, ec);
        fs::remove_all(home / "thb-keep", ec);
        fs::remove(home / "x", ec);
    };
    // Leftovers of an aborted run would otherwise count as results of this one.
    clean_home();
    // Clears the home when the test is left, also by an exception. It is declared after the values
    // and the home path that its function refers to, so it is destroyed before them.
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{clean_home};
    for (const char* rel : {"thb-keep/app.log", "-delete/found.log"}) {
        fs::create_directories((home / rel).parent_path());
        // The temporary stream closes at the end of the statement, so the text is written before
        // the file is given to the user.
        std::ofstream(home / rel) << "keep\n";
        RemoteDir::give((home / rel).parent_path().string(), user);
        RemoteDir::give((home / rel).string(), user);
    }

    auto remote_tool = [&](const std::string& name, Json args) {
        args["location"] = "remote";
        return turn.exec(name, std::move(args));
    };
    // The folder check and the service detection call deploy functions directly, past the
    // dispatcher, and need a session for it.
    auto session = turn.f.connect(id);
    using Slot = std::function<std::string(const std::string&)>;
    // Each slot, and the refusal it answers for a value beginning with "-" (empty: the value reaches
    // the program as a path or as the argument of an option that takes one).
    const std::vector<std::tuple<std::string, Slot, std::string>> slots = {
        {"log files (find)", [&](auto& v) { return call("remote_log_files", {{"id", id}, {"appPath", v}}); }, ""},
        {"log file (tail)",
         [&](auto& v) {
             return call("remote_logs", {{"id", id}, {"query", {{"source", "file"}, {"target", v}, {"lines", 10}}}});
         },
         ""},
        {"journal since",
         [&](auto& v) {
             // The target stays empty, so the value under test goes in as the start time alone.
             return call("remote_logs",
                         {{"id", id}, {"query", {{"source", "journal"}, {"target", ""}, {"lines", 10}, {"since", v}}}});
         },
         ""},
        {"log filter (grep)",
         [&](auto& v) {
             // /dev/null holds no lines, so the answer cannot contain log text that happens to
             // look like a telltale.
             return call("remote_logs", {{"id", id},
                                         {"query", {{"source", "file"}, {"target", "/dev/null"}, {"lines", 10}, {"filter", v}}}});
         },
         ""},
        {"journal unit",
         [&](auto& v) {
             return call("remote_logs", {{"id", id}, {"query", {{"source", "journal"}, {"target", v}, {"lines", 10}}}});
         },
         "error: invalid unit: "},
        {"docker logs",
         [&](auto& v) {
             return call("remote_logs", {{"id", id}, {"query", {{"source", "docker"}, {"target", v}, {"lines", 10}}}});
         },
         "error: invalid container: "},
        {"pm2 logs",
         [&](auto& v) {
             return call("remote_logs", {{"id", id}, {"query", {{"source", "pm2"}, {"target", v}, {"lines", 10}}}});
         },
         "error: invalid pm2 app: "},
        {"mkdir", [&](auto& v) { return call("remote_fs_op", {{"id", id}, {"op", "mkdir"}, {"path", v}}); }, ""},
        {"touch", [&](auto& v) { return call("remote_fs_op", {{"id", id}, {"op", "touch"}, {"path", v}}); }, ""},
        {"rm", [&](auto& v) { return call("remote_fs_op", {{"id", id}, {"op", "delete"}, {"path", v}}); },
         "error: REMOTE_PATH_DANGEROUS"},
        {"mv",
         [&](auto& v) { return call("remote_fs_op", {{"id", id}, {"op", "rename"}, {"path", v}, {"to", v}}); }, ""},
        {"grep",
         [&](auto& v) {
             // The root and the query carry the value together, so one call tries it both as
             // folder and as pattern.
             return call("remote_search",
                         {{"id", id}, {"root", v}, {"query", v}, {"regex", false}, {"caseSensitive", false}});
         },
         ""},
        {"read (head)", [&](auto& v) { return call("remote_read", {{"id", id}, {"path", v}}); }, ""},
        {"write (cat)",
         [&](auto& v) { return call("remote_write", {{"id", id}, {"path", v}, {"content", "w"}}); }, ""},
        {"systemctl",
         [&](auto& v) {
             return call("service_action", {{"id", id}, {"kind", "systemd"}, {"action", "status"}, {"target", v}});
         },
         "error: invalid service name: "},
        {"docker",
         [&](auto& v) {
             return call("service_action", {{"id", id}, {"kind", "docker"}, {"action", "restart"}, {"target", v}});
         },
         "error: invalid service name: "},
        {"pm2",
         [&](auto& v) {
             return call("service_action", {{"id", id}, {"kind", "pm2"}, {"action", "stop"}, {"target", v}});
         },
         "error: invalid service name: "},
        {"managed service",
         [&](auto& v) {
             // Refused on saving, before the target could become part of a record that later
             // actions use.
             return call("managed_save",
                         {{"service", {{"id", ""}, {"serverId", id}, {"name", "n"}, {"kind", "docker"}, {"target", v}}}});
         },
         "error: invalid service name: "},
        {"server default path",
         [&](auto& v) {
             // The other fields hold ordinary values, so a refusal can be put down to defaultPath.
             return call("server_save", {{"input",
                                          {{"id", id},
                                           {"name", "n"},
                                           {"host", env("THB_SSH_HOST")},
                                           {"port", std::stoi(env("THB_SSH_PORT"))},
                                           {"username", user},
                                           {"authType", "password"},
                                           {"useSudo", true},
                                           {"defaultPath", v}}}});
         },
         "error: invalid default path"},
        {"AI read", [&](auto& v) { return remote_tool("read_file", {{"path", v}}); }, ""},
        {"AI list", [&](auto& v) { return remote_tool("list_files", {{"path", v}}); }, ""},
        {"AI search", [&](auto& v) { return remote_tool("search_files", {{"path", v}, {"query", v}}); }, ""},
        {"AI write", [&](auto& v) { return remote_tool("write_file", {{"path", v}, {"content", "w"}}); }, ""},
        {"AI command (cd)", [&](auto&) { return remote_tool("run_command", {{"command", "echo ran"}}); }, ""},
        {"AI logs", [&](auto& v) { return turn.exec("read_logs", {{"source", "file"}, {"target", v}}); }, ""},
        {"folder check (test)",
         [&](auto& v) { return std::string(deploy::remote_dir_exists(session, v, {}) ? "exists" : "missing"); }, ""},
        {"service detection",
         [&](auto& v) {
             deploy::RemoteEvidence ev;
             ev.units = {v};
             return fmt::format("{} found", deploy::detect_project_services(session, {v}, ev).size());
         },
         ""},
        {"project scan roots",
         [&](auto& v) { return std::string(deploy::find_script(v) == deploy::find_script("") ? "left out" : "kept"); },
         ""},
    };

    for (const auto& v : values) {
        // The conversation's remote root is a value too: its file tools and its commands start there.
        turn.conversation.remote_root = v;
        // The slots share one home and run in table order, so a later one can meet what an earlier
        // one left, such as a folder from mkdir when touch gets the same name.
        for (const auto& [name, fn, refusal] : slots) {
            SCOPED_TRACE(name + " with " + v);
            const std::string got = fn(v);
            if (!refusal.empty()) {
                // rfind with position 0 looks at the start of the text alone, so the answer has to
                // begin with the refusal.
                EXPECT_EQ(got.rfind(refusal, 0), 0u) << got;
                continue;
            }
            // Success is not required: an "error: ..." about a missing path passes too, as long as
            // it holds none of these phrases.
            for (const char* tell : kOptionTelltales) EXPECT_EQ(got.find(tell), std::string::npos) << got;
            if (name == "AI command (cd)") {
                // "ran" is what the echo prints, so its absence shows that the command did not run
                // with the value as its start folder.
                EXPECT_EQ(got.find("ran"), std::string::npos) << got;
            }
            if (name == "project scan roots") {
                // "left out" means the script equals the one built for an empty root, so the value
                // did not become part of it.
                EXPECT_EQ(got, "left out");
            }
        }
    }

    // find was given the folder, and no action of find, rm or mv touched the home.
    const Json logs = d.call("remote_log_files", {{"id", id}, {"appPath", "-delete"}}).second;
    // The "./" in front makes the name a path that find cannot take for an option.
    EXPECT_NE(std::find(logs.begin(), logs.end(), Json("./-delete/found.log")), logs.end()) << logs.dump();
    // A -delete or rm -rf let loose on the home would have removed this file and the next one.
    EXPECT_EQ(slurp((home / "thb-keep/app.log").string()), "keep\n");
    EXPECT_EQ(slurp((home / "-delete/found.log").string()), "keep\n");
    EXPECT_FALSE(fs::exists(home / "x"));
    // The stand-ins (systemctl, docker, journalctl) got no value but a start time after --since (and
    // journalctl its own "-n" before the line count).
    auto count_after = [](const std::vector<std::string>& args, size_t i) {
        // The bounds test comes first, so an "-n" in last place is not read past. {"-n", "10"}
        // gives true, {"-n"} and {"-n", "web"} give false.
        return i + 1 < args.size() && !args[i + 1].empty() &&
               args[i + 1].find_first_not_of("0123456789") == std::string::npos;
    };
    // Covers the calls of the whole test. Arguments are compared whole, so a bare "-n" is a hit
    // while "./-n" is not.
    for (const auto& c : state.calls())
        for (size_t i = 0; i < c.args.size(); ++i)
            for (const auto& v : values)
                if (c.args[i] == v && !(v == "-n" && count_after(c.args, i))) {
                    // i > 0 is tested before i - 1 is used, because the unsigned index would wrap
                    // at 0.
                    EXPECT_TRUE(c.program == "journalctl" && i > 0 && c.args[i - 1] == "--since") << c.program << " " << v;
                }
}
