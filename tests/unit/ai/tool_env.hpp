/*
 * Lets a test send a tool call either through the whole tool step, with catalogue, approval and
 * records, or straight to the executor. Both ways build a new context from the fixture's public
 * members, so a test steers the next call by changing those members first. Events come back
 * through a subscription that stores each "ai-event" payload under a mutex and, when an answer is
 * set, replies to the approval question from inside the callback. With no answer set, a second
 * thread can wait for the request id and reply itself.
 */
#pragma once
// One chat turn's tool side over a real database, a real project folder and (for server tools) the test
// sshd: the context, the catalogue, the recorded "ai-event"s and a stand-in for the user's answers.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../servers/ssh_env.hpp"
#include "../support/fixture_tree.hpp"
#include "ai/approval.hpp"
#include "ai/services.hpp"
#include "ai/tool_exec.hpp"
#include "ai/turn.hpp"
#include "core/settings.hpp"
#include "projects/discovery.hpp"
#include "projects/services.hpp"

namespace th::test {

inline const std::string kDeniedText =
    "The user DENIED this action. Do not retry it; explain or suggest an alternative.";

struct ToolTurn {
    SshFixture f;
    TempDir project_dir;
    ai::Assistant ai{{}, platform::CredentialStore(std::chrono::seconds(10)), {}, {}};
    std::string project_id;
    ai::ChatSession conversation;
    ai::ChatOpts opts;
    // Contexts built by ctx() get this same flag, so storing true stops later calls as well; store
    // false before running anything again.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    // Copied into each new context, so a change counts from the next step() or exec().
    ai::ToolLimits limits;
    std::vector<ai::AgentMessage> history;
    ext::ExtContext ext;
    Json steps = Json::array();
    std::vector<ai::ToolDef> catalogue;

    // The user's answer to each approval: empty leaves the question pending.
    std::optional<bool> answer;
    // Guards events, which one thread can fill while another waits in wait_approval().
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Json> events;  // "ai-event" payloads in order
    int sub = 0;

    ToolTurn() {
        {
            auto db = st().db.lock();
            project_id = projects::insert_project(*db, {"demo", project_dir.str(), {}, "unknown", {}, false}).id;
        }
        conversation.id = "chat-1";
        conversation.project_id = project_id;
        opts.mode = "read";
        for (auto n : ai::kBuiltinTools) offer(std::string(n));
        // The step answers the two skill tools itself and the executor does not know them, so they
        // are added by name.
        offer("use_skill");
        offer("read_skill_file");
        // The answer is copied under the lock but the reply is sent after its release, so the
        // approval code does not run while mu is held.
        sub = st().events.subscribe([this](const std::string& name, const Json& p, const std::optional<std::string>&) {
            if (name != "ai-event") return;
            std::optional<bool> a;
            {
                std::lock_guard lk(mu);
                events.push_back(p);
                a = answer;
            }
            cv.notify_all();
            if (a && p["kind"] == "approval") ai.approvals.answer(p["data"]["requestId"].get<std::string>(), *a);
        });
    }
    // The callback captures this, so it has to be gone before the members it writes to are
    // destroyed; a destructor's body runs before that.
    ~ToolTurn() { st().events.unsubscribe(sub); }

    AppState& st() { return f.st(); }
    void offer(const std::string& name) { catalogue.push_back({name, "", Json::object()}); }
    void withdraw(const std::string& name) {
        std::erase_if(catalogue, [&](const ai::ToolDef& t) { return t.name == name; });
    }
    void setting(const std::string& key, const std::string& value) {
        auto db = st().db.lock();
        set_setting(*db, key, value);
    }

    // The folder is filled in only while the conversation has a project id, so resetting that id
    // gives a turn without a project.
    ai::TurnContext ctx() {
        std::optional<std::filesystem::path> dir;
        if (conversation.project_id) dir = project_dir.path();
        ai.sessions = f.sv.get();
        ai::TurnContext c{st(), ai, conversation, opts, dir, cancel};
        c.tool_limits = limits;
        return c;
    }

    // Runs one call through the tool step and answers what the model reads.
    std::string step(const std::string& name, Json input, const std::string& id = "call-1") {
        auto c = ctx();
        // The loop state works on the fixture's own history and steps, so records add up over
        // calls: the second call's record is steps[1].
        ai::LoopState loop{c, history, ext, steps, &catalogue};
        ai::run_tool_step(loop, ai::ToolCall{id, name, std::move(input)});
        EXPECT_EQ(history.back().call_id, id);
        return history.back().text;
    }
    // Calls the executor directly; answers the text or "ERROR: " and the error.
    std::string exec(const std::string& name, Json input) {
        auto c = ctx();
        try {
            return ai::run_builtin_tool(c, ai::ToolCall{"x", name, std::move(input)});
        } catch (const AppError& e) {
            // Only AppError becomes text; another exception leaves exec() and fails the test.
            return "ERROR: " + e.display();
        }
    }

    std::vector<Json> events_of(const std::string& kind) {
        std::lock_guard lk(mu);
        // Copies are handed out, so callers can index them without holding the lock.
        std::vector<Json> out;
        for (auto& e : events)
            if (e["kind"] == kind) out.push_back(e);
        return out;
    }
    std::vector<std::string> kinds() {
        std::lock_guard lk(mu);
        std::vector<std::string> out;
        for (auto& e : events) out.push_back(e["kind"].get<std::string>());
        return out;
    }
    void clear_events() {
        std::lock_guard lk(mu);
        events.clear();
    }
    // The request id of the first approval event, once it came.
    std::string wait_approval() {
        std::unique_lock lk(mu);
        std::string id;
        // The predicate looks through the events already stored, so an approval that came before
        // the wait began is found too. After 20 seconds without one the id stays empty. An older
        // approval would match first, so clear the events before waiting for a new one.
        cv.wait_for(lk, std::chrono::seconds(20), [&] {
            for (auto& e : events)
                if (e["kind"] == "approval") {
                    id = e["data"]["requestId"].get<std::string>();
                    return true;
                }
            return false;
        });
        return id;
    }

    void put(const std::string& rel, const std::string& bytes) {
        auto p = project_dir.path() / rel;
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are written out
        // before the next tool call reads them.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string.
    std::string read(const std::string& rel) {
        std::ifstream in(project_dir.path() / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Counts exact matches of the message, so 0 shows that an action left no record under that
    // text.
    int activity(const std::string& message) {
        auto db = st().db.lock();
        SQLite::Statement q(*db, "SELECT COUNT(*) FROM activity WHERE category='ai' AND message=?1");
        q.bind(1, message);
        q.executeStep();
        return q.getColumn(0).getInt();
    }
};

}  // namespace th::test
