/*
 * Compares whole system prompts, byte for byte, with the text expected for a given set of
 * attachments. Each prompt test fills the database of its own TurnEnv with projects, servers and
 * scans, makes a session that names them, and passes it through prompt() to the builder. The
 * expected text starts with the persona from a fixture file, followed by the sections for the
 * local project, the server or the deployment. Rows must be in place before prompt() is called,
 * since the text is built from them at that moment. The last test checks the quoting of lists on
 * its own.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ai/system_prompt.hpp"
#include "turn_env.hpp"

namespace th::test {
namespace {

// Binary mode keeps the bytes as they are, line ends included, because the prompts are compared
// exactly. A file that cannot be opened gives an empty string, not an error.
std::string fixture_text(const std::string& name) {
    std::ifstream in(std::string(TH_SOURCE_DIR) + "/tests/fixtures/ai/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Loaded once, before the tests run. Every expected prompt begins with it, so a change to the
// persona has to be made in the fixture as well.
const std::string kPersona = fixture_text("prompt_persona.txt");

// Closes the deployment section, whether or not a deploy configuration was found.
const std::string kGuide = fixture_text("prompt_diagnosis.txt");

std::string prompt(TurnEnv& env, ai::ChatSession s) {
    return ai::build_system_prompt(env.context(std::move(s)));
}

TEST(SystemPrompt, AttachmentsDecideTheSections) {
    TurnEnv env;
    // Nothing attached: the persona and the note, nothing else.
    EXPECT_EQ(prompt(env, env.session(std::nullopt, std::nullopt)),
              kPersona +
                  "\nNo project or server is attached to this chat; file and command tools are unavailable (skills "
                  "and plugin tools, if listed, still work). Answer from knowledge and suggest attaching a "
                  "project/server for file access.\n");
    // A project that no longer exists still counts as attached: no section and no note.
    EXPECT_EQ(prompt(env, env.session("gone", std::nullopt)), kPersona);

    // A project without a scan, a root login on a server with no remote root.
    env.project("p1", "/home/u/shop");
    // No remote root is given in the session below, so the app folder reads "/".
    env.server("s1", "root");
    EXPECT_EQ(prompt(env, env.session("p1", "s1")),
              kPersona + "\nLOCAL PROJECT: \"Shop\" at /home/u/shop\nStacks: node, react\nPlatform: web\n" +
                  "\nREMOTE SERVER: \"prod\" (root@10.0.0.5:2222), app folder: /. Commands run with root "
                  "privileges.\n");
}

// Sudo gives root privileges under any login name. Without it the name must be exactly "root":
// "Root" counts as an ordinary login user.
TEST(SystemPrompt, ServerPrivilegeIsExactOnTheRootName) {
    TurnEnv env;
    struct Case {
        std::string user;
        bool sudo;
        std::string privilege;
    } cases[] = {{"root", false, "with root privileges"},
                 {"Root", false, "as the login user"},
                 {"deploy", true, "with root privileges"},
                 {"deploy", false, "as the login user"}};
    int n = 0;
    for (const auto& c : cases) {
        // The servers of all cases stay in one database, so each gets its own id, "s0" to "s3".
        std::string id = "s" + std::to_string(n++);
        env.server(id, c.user, c.sudo);
        EXPECT_EQ(prompt(env, env.session(std::nullopt, id, "/srv/app")),
                  kPersona + "\nREMOTE SERVER: \"prod\" (" + c.user + "@10.0.0.5:2222), app folder: /srv/app. " +
                      "Commands run " + c.privilege + ".\n")
            << c.user << " sudo " << c.sudo;
    }
}

TEST(SystemPrompt, ScanFactsFirstSixLanguagesAndMissingMembers) {
    TurnEnv env;
    env.project("p1", "/w/shop");
    Json langs = Json::array();
    // Has no line count on purpose, so it appears as "null lines" instead of being skipped.
    langs.push_back({{"name", "TypeScript"}});
    // Makes nine languages with the one above. The prompt stops after six, so L6 with 60 lines is
    // the last one shown and L7 to L9 are left out.
    for (int i = 2; i <= 9; ++i) langs.push_back({{"name", "L" + std::to_string(i)}, {"lines", i * 10}});
    // The manifests are made too long for the limit of 4,000 bytes: dumped, they take 5,000 for
    // the value and 19 for the key and punctuation, so the note must report 1,019 bytes cut.
    Json scan = {{"languages", langs},
                 {"totals", {{"files", 42}}},
                 {"warnings", {"no lockfile"}},
                 {"manifests", {{"package.json", std::string(5000, 'x')}}}};
    // The JSON goes into the statement unescaped, which works because the data holds no single
    // quote.
    env.sql("INSERT INTO scans (id,project_id,created_at,data) VALUES ('a','p1','2026-01-01','" + scan.dump() + "')");
    std::string got = prompt(env, env.session("p1", std::nullopt));
    std::string manifests = scan["manifests"].dump();
    std::string expected_manifests =
        manifests.substr(0, 4000) + "\n… [truncated " + std::to_string(manifests.size() - 4000) + " bytes]";
    EXPECT_EQ(got, kPersona + "\nLOCAL PROJECT: \"Shop\" at /w/shop\nStacks: node, react\nPlatform: web\n" +
                       "Languages: TypeScript (null lines), L2 (20 lines), L3 (30 lines), L4 (40 lines), L5 (50 "
                       "lines), L6 (60 lines)\nTotal files: 42\nWarnings: [\"no lockfile\"]\nManifests: " +
                       expected_manifests + "\n");

    // A newer scan that holds none of the members: every value reads null, no language items.
    env.sql("INSERT INTO scans (id,project_id,created_at,data) VALUES ('b','p1','2026-02-01','{\"languages\":[]}')");
    // The first scan is still stored; the later created_at makes the second one count, and none of
    // the old values fill its gaps.
    EXPECT_EQ(prompt(env, env.session("p1", std::nullopt)),
              kPersona + "\nLOCAL PROJECT: \"Shop\" at /w/shop\nStacks: node, react\nPlatform: web\n" +
                  "Languages: \nTotal files: null\nWarnings: null\nManifests: null\n");
}

TEST(SystemPrompt, DeploymentSectionFollowsTheProjectsPin) {
    TurnEnv env;
    env.server("s1");
    // Pinned with an empty remote path: no deploy configuration resolves, the placeholder names the folder.
    env.project("p1", "/w/a", ",server_id,remote_path", ",'s1',''");
    // The extra columns and values passed to project() set the pin. The session names no server,
    // so the deployment section comes from the project's own row and there is no remote server
    // section.
    EXPECT_EQ(prompt(env, env.session("p1", std::nullopt)),
              kPersona + "\nLOCAL PROJECT: \"Shop\" at /w/a\nStacks: node, react\nPlatform: web\n" +
                  "\nDEPLOYMENT: this local project is pinned to server \"prod\" at (no app folder - may be "
                  "deployed as binary/containers; call project_services).\n" +
                  kGuide);

    // A deploy configuration with one pre-deploy command needing escapes and no post-deploy command; the
    // pinned server was deleted, so its name is empty.
    Json deploy = {{"serverId", ""},      {"remotePath", ""},  {"localSubdir", ""},      {"excludes", Json::array()},
                   {"preLocal", {"npm run build \"x\"\t\\\x01"}}, {"postRemote", Json::array()}, {"deleteExtra", false}};
    // The configuration's own remotePath is empty, so the "/srv/b" in the expected text comes from
    // the project's column. An empty localSubdir is shown as "whole project".
    env.project("p2", "/w/b", ",server_id,remote_path,deploy", ",'gone','/srv/b','" + deploy.dump() + "'");
    EXPECT_EQ(prompt(env, env.session("p2", std::nullopt)),
              kPersona + "\nLOCAL PROJECT: \"Shop\" at /w/b\nStacks: node, react\nPlatform: web\n" +
                  "\nDEPLOYMENT: this local project is pinned to server \"\" at /srv/b. Local folder uploaded: "
                  "whole project. Pre-deploy (local): [\"npm run build \\\"x\\\"\\t\\\\\\u{1}\"]. Post-deploy "
                  "(server): [].\n" +
                  kGuide);
}

TEST(SystemPrompt, QuotedListsEscapeLikeTheirSource) {
    EXPECT_EQ(ai::quoted_list({}), "[]");
    EXPECT_EQ(ai::quoted_list({"a", "b c"}), "[\"a\", \"b c\"]");
    EXPECT_EQ(ai::quoted_list({"l1\nl2\r", "\x7f\xc2\x85", "فا"}), "[\"l1\\nl2\\r\", \"\\u{7f}\\u{85}\", \"فا\"]");
}

}  // namespace
}  // namespace th::test
