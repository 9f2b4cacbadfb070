// The safety review through the stand-in HTTP provider: the supervisor's texts as sent, and how the
// model's answer becomes the verdict object.
#include "ai_env.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

using namespace th;
using namespace th::test;

namespace {

// Lets a review run through the registered command, with a local provider answering the chat
// request and a temporary folder holding the extensions. A test puts its rows in with sql and
// wraps the model's answer with choices.
struct Review : AiCommands {
    ext::ExtensionsRoot root;
    Provider s;
    TempDir folder;
    Review() {
        // The folder is prepared before root points at it, and both happen before the commands are
        // registered with root.
        ext::ensure_ext_root(folder / "ext");
        root.set(folder / "ext");
        ai::register_cli_commands(d.registry(), ai, root);
    }
    // The lock is a temporary that ends with the statement, so a command that follows can take the
    // database.
    void sql(const std::string& q) { st().db.lock()->exec(q); }
    // The extra pair of braces makes "choices" an array of one object; with one pair fewer, Json
    // would read it as the object itself.
    Json choices(const std::string& text) { return {{"choices", {{{"message", {{"role", "assistant"}, {"content", text}}}}}}}; }
};

}  // namespace

TEST(AiReview, SupervisorTextsAsSent) {
    TH_REQUIRE_KEYRING();
    Review c;
    // Neither a provider nor the project exists yet, and the missing provider is the one reported;
    // the project's turn comes once a provider is saved.
    EXPECT_EQ(c.err("ai_review", {{"projectId", "p1"}, {"action", "deploy"}, {"detail", "x"}}), "NO_AI_PROVIDER");
    c.save({{"name", "Supervisor"}, {"baseUrl", c.s.base()}, {"isDefault", true}});
    EXPECT_EQ(c.err("ai_review", {{"projectId", "p1"}, {"action", "deploy"}, {"detail", "x"}}), "project not found");
    c.sql("INSERT INTO projects (id,name,path,stacks,platform,created_at,updated_at) VALUES "
          "('p1','Shop','/srv/shop','[\"node\",\"react\"]','web','t','t')");
    c.sql("INSERT INTO ai_rules (id,title,content,created_at,updated_at) VALUES ('r1','Data','Never drop tables','t','t')");
    {
        // The inner block gives the database lock back before ai_review runs, which needs the same
        // database to find the project.
        auto db = c.st().db.lock();
        set_setting(*db, "ui.lang", "en");
    }
    // 5,000 characters over the limit of 20,000 that the last check on this request applies, so
    // the cut has to show.
    std::string detail(25'000, 'd');
    // The reply is queued before the call that uses it. Its verdict is not looked at here, as the
    // test reads the recorded requests.
    c.s.expect("POST", "/chat/completions", json_reply(c.choices("{\"verdict\":\"safe\"}")));
    c.ok("ai_review", {{"projectId", "p1"}, {"action", "deploy"}, {"detail", detail}});
    {
        auto db = c.st().db.lock();
        set_setting(*db, "ui.lang", "de");
    }
    c.s.expect("POST", "/chat/completions", json_reply(c.choices("{\"verdict\":\"safe\"}")));
    // With a capital letter "Deploy" is not the deploy action: the checks on the second request
    // expect the wording for a shell command.
    c.ok("ai_review", {{"projectId", "p1"}, {"action", "Deploy"}, {"detail", "rm -rf build"}});

    auto r = c.s.requests();
    // The two refused calls at the start sent nothing, so the two reviews are the whole record.
    ASSERT_EQ(r.size(), 2u);
    std::string head =
        "You are the safety supervisor of TarnikHub. Before a deployment runs for the project below, decide whether it is "
        "safe. Look for data loss, deleting or overwriting files, leaking secrets, touching the wrong server or folder, "
        "destructive git/docker/database operations, breaking a running service, and violations of the project rules. Be "
        "concise and practical; do not refuse ordinary build, test or deploy steps.\n"
        "Answer ONLY with one JSON object, no other text:\n"
        "{\"verdict\":\"safe|caution|danger\",\"summary\":\"one or two sentences\",\"risks\":[\"short item\"],\"suggestion\":"
        "\"safer alternative or empty\"}\n"
        "Write summary, risks and suggestion in English.\n\n"
        "PROJECT: Shop\nFOLDER: /srv/shop\nSTACK: node, react\nPLATFORM: web\n\n";
    std::string system = r[0].json["messages"][0]["content"];
    // The system text is compared in two parts: the fixed head by its exact length, then the
    // remainder, which has to be the rules cut to 6,000 with nothing after them.
    EXPECT_EQ(system.substr(0, head.size()), head);
    // The extensions' rules for the project close it.
    std::string rules = ext::build_ext_context(ext::ExtEnv{c.st(), c.root}, "p1").text;
    // Makes sure the rule row reached the context; without this, the next comparison would also
    // hold for a text that lacks it.
    EXPECT_NE(rules.find("**Data**: Never drop tables\n"), std::string::npos);
    EXPECT_EQ(system.substr(head.size()), truncate_output(rules, 6000));
    EXPECT_EQ(r[0].json["messages"][1]["content"], "deployment to review:\n\n" + truncate_output(detail, 20'000));

    std::string second = r[1].json["messages"][0]["content"];
    EXPECT_EQ(second.rfind("You are the safety supervisor of TarnikHub. Before a shell command runs", 0), 0u);
    // The stored language is "de" here, and the answer is still asked for in Persian. The escaped
    // bytes are the language's own name in UTF-8.
    EXPECT_NE(second.find("Write summary, risks and suggestion in Persian (\xD9\x81\xD8\xA7\xD8\xB1\xD8\xB3\xDB\x8C).\n"), std::string::npos);
    EXPECT_EQ(r[1].json["messages"][1]["content"], "shell command to review:\n\nrm -rf build");
}

// A JSON object is picked out of the surrounding text and kept, extra members included, but its
// verdict is lowercased and anything other than a known word becomes "caution". An answer without
// a usable object turns into the summary of a "caution" verdict.
TEST(AiReview, AnswersBecomeVerdicts) {
    TH_REQUIRE_KEYRING();
    Review c;
    // This name has to appear as "provider" in the results, even where the model wrote "me"
    // itself.
    c.save({{"name", "Supervisor"}, {"baseUrl", c.s.base()}, {"isDefault", true}});
    c.sql("INSERT INTO projects (id,name,path,stacks,platform,created_at,updated_at) VALUES "
          "('p1','Shop','/srv/shop','[]','web','t','t')");
    std::string long_text(1000, 'w');
    struct Case {
        std::string answer;
        std::string want;
    };
    // In "a } b {" the braces stand in the wrong order, so there is no object and the trimmed text
    // becomes the summary. "[1, {...}" is broken as a whole, yet the object inside it counts. The
    // long text is cut at 800. Members missing from a parsed object are not filled in, unlike for
    // plain text.
    std::vector<Case> cases = {
        {"Here you go:\n```json\n{\"verdict\":\"SAFE\",\"summary\":\"fine\",\"risks\":[\"none\"],\"suggestion\":\"\","
         "\"provider\":\"me\",\"extra\":1}\n```\nBye",
         R"({"extra":1,"provider":"Supervisor","risks":["none"],"suggestion":"","summary":"fine","verdict":"safe"})"},
        {R"({"verdict":"Danger","summary":3})", R"({"provider":"Supervisor","summary":3,"verdict":"danger"})"},
        {R"({"verdict":"unsafe"})", R"({"provider":"Supervisor","verdict":"caution"})"},
        {R"({"verdict":7})", R"({"provider":"Supervisor","verdict":"caution"})"},
        {R"({"summary":"no verdict"})", R"({"provider":"Supervisor","summary":"no verdict","verdict":"caution"})"},
        {"  Looks risky to me.  ",
         R"({"provider":"Supervisor","risks":[],"suggestion":"","summary":"Looks risky to me.","verdict":"caution"})"},
        {"a } b {", R"({"provider":"Supervisor","risks":[],"suggestion":"","summary":"a } b {","verdict":"caution"})"},
        {"[1, {\"verdict\":\"safe\"}", R"({"provider":"Supervisor","verdict":"safe"})"},
        {long_text, Json({{"provider", "Supervisor"}, {"risks", Json::array()}, {"suggestion", ""},
                          {"summary", truncate_output(long_text, 800)}, {"verdict", "caution"}}).dump()},
    };
    // Each case queues one reply and uses it up with one command. The dump has sorted keys, so
    // comparing texts is exact.
    for (const auto& k : cases) {
        c.s.expect("POST", "/chat/completions", json_reply(c.choices(k.answer)));
        EXPECT_EQ(c.ok("ai_review", {{"projectId", "p1"}, {"action", "command"}, {"detail", "ls"}}).dump(), k.want) << k.answer;
    }
    // A failing provider is the command's failure, unchanged.
    c.s.expect("POST", "/chat/completions", text_reply("oops", 500));
    // "oops" is not JSON, which is why the error shows null in its place.
    EXPECT_EQ(c.err("ai_review", {{"projectId", "p1"}, {"action", "command"}, {"detail", "ls"}}), "500 Internal Server Error: null");
}
