// Installing from folders, manifest files, archives and git addresses, through the ext_install command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "../support/error_of.hpp"
#include "../support/fixture_tree.hpp"
#include "../support/served.hpp"
#include "install_env.hpp"

using namespace th;
using namespace th::testing;

namespace {

Json install(InstallFixture& f, const std::string& kind, const std::string& source) {
    return f.ok("ext_install", Json{{"kind", kind}, {"source", source}});
}

std::string tar_of(const fs::path& folder, const fs::path& out, const std::string& flags) {
    return test::sh_ok("tar " + flags + " " + test::quote(out.string()) + " -C " + test::quote(folder.string()) + " .");
}

}  // namespace

TEST(ExtInstall, LocalSourcesOfEveryForm) {
    InstallFixture f;
    test::FixtureTree src{{"one/SKILL.md", skill_md("One Skill")},
                          {"two/Skill.md", skill_md("two")},
                          {"pl/plugin.json", R"({"name":"Tools Pack","version":"1.0.0"})"},
                          {"notes.rar", "x"}};
    // Quotes and surrounding blanks are dropped; the folder is recorded as the source path.
    EXPECT_EQ(install(f, "skill", "  \"" + (src / "one").string() + "\" "), Json::array({"one-skill"}));
    auto p = ext::read_provenance(f.root / "skills/one-skill");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->origin, "local");
    EXPECT_EQ(p->source, (src / "one").string());
    EXPECT_EQ(p->source_path, (src / "one").string());
    EXPECT_EQ(p->sha, "");
    EXPECT_EQ(p->hash, ext::hash_folder(src / "one"));
    EXPECT_FALSE(p->installed_at.empty());

    // A manifest file in any letter case names its folder.
    EXPECT_EQ(install(f, "skill", (src / "two/Skill.md").string()), Json::array({"two"}));
    EXPECT_EQ(install(f, "plugin", (src / "pl/plugin.json").string()), Json::array({"tools-pack"}));

    // Archives by their lower-cased extension.
    test::FixtureTree arch{{"s/SKILL.md", skill_md("Packed")}};
    fs::path dir = arch.dir("out");
    test::sh_ok("cd " + test::quote((arch / "s").string()) + " && zip -q -r " + test::quote((dir / "A.ZIP").string()) + " .");
    fs::copy_file(dir / "A.ZIP", dir / "b.skill");
    tar_of(arch / "s", dir / "c.tar.gz", "-czf");
    fs::copy_file(dir / "c.tar.gz", dir / "d.plugin.tgz");
    for (const char* name : {"A.ZIP", "b.skill", "c.tar.gz", "d.plugin.tgz"})
        EXPECT_EQ(install(f, "skill", (dir / name).string()), Json::array({"packed"})) << name;
    EXPECT_EQ(ext::read_provenance(f.root / "skills/packed")->source_path, (dir / "d.plugin.tgz").string());

    EXPECT_EQ(f.err("ext_install", {{"kind", "skill"}, {"source", (src / "notes.rar").string()}}), "UNSUPPORTED_SOURCE");
    EXPECT_EQ(f.err("ext_install", {{"kind", "skill"}, {"source", (src / "nope").string()}}), "SOURCE_NOT_FOUND");
    EXPECT_EQ(f.err("ext_install", {{"kind", "skill"}, {"source", "  "}}), "SOURCE_NOT_FOUND");
    EXPECT_EQ(f.err("ext_install", {{"kind", "plugin"}, {"source", (src / "one").string()}}), "NO_PLUGIN_FOUND");
    EXPECT_TRUE(f.staging_empty());

    auto log = f.activity();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front().message, "Installed skill: packed");
    EXPECT_EQ(log.front().level, "success");
}

// Sources that name no place on this machine or no repository git may reach: a relative path (it would
// be read against whatever folder the program runs in) and any text with a NUL (the system would cut
// it short) install nothing and add no marketplace.
TEST(ExtInstall, SourcesThatNameNoPlaceAreRefused) {
    InstallFixture f;
    f.make_repo("github/acme/tools.git", {{".claude-plugin/marketplace.json", R"({"plugins":[]})"}});
    test::FixtureTree src{{"one/SKILL.md", skill_md("One Skill")}};
    const std::string nul("\0", 1);
    struct Case {
        const char* command;
        std::string source, want;
    } cases[] = {
        {"ext_install", "one", "PATH_NOT_ABSOLUTE::one"},
        {"ext_install", "./one/SKILL.md", "PATH_NOT_ABSOLUTE::./one/SKILL.md"},
        {"ext_install", (src / "one").string() + nul + "x", "ACCESS_DENIED::invalid path"},
        {"ext_install", "https://github.com/acme/tools" + nul, "UNSUPPORTED_SOURCE"},
        {"market_add", "acme/tools" + nul, "UNSUPPORTED_SOURCE"},
        {"market_add", "https://github.com/acme/tools.git" + nul + "x", "UNSUPPORTED_SOURCE"},
    };
    const auto markets = ext::load_marketplaces(*f.state).size();
    for (const auto& c : cases) {
        Json args = {{"source", c.source}};
        if (std::string(c.command) == "ext_install") args["kind"] = "skill";
        EXPECT_EQ(f.err(c.command, args), c.want) << c.command << " " << c.source;
    }
    EXPECT_FALSE(fs::exists(f.root / "skills/one-skill"));
    EXPECT_EQ(ext::load_marketplaces(*f.state).size(), markets);
    EXPECT_FALSE(fs::exists(f.root / ".marketplaces/tools"));
    EXPECT_TRUE(f.staging_empty());
}

TEST(ExtInstall, AnArchiveWithAHostileEntryInstallsNothing) {
    InstallFixture f;
    test::FixtureTree t{{"s/SKILL.md", skill_md("evil")}};
    t.link("s/ln", "/etc");
    tar_of(t / "s", t / "evil.tgz", "-czf");
    std::string err = f.err("ext_install", {{"kind", "skill"}, {"source", (t / "evil.tgz").string()}});
    EXPECT_EQ(err, "cannot extract archive: symbolic link: ./ln");
    EXPECT_FALSE(fs::exists(f.root / "skills/evil"));
    EXPECT_TRUE(f.staging_empty());
}

TEST(ExtInstall, ReinstallingFromTheInstalledFolderIsRefusedAndKeepsIt) {
    InstallFixture f;
    test::FixtureTree src{{"x/SKILL.md", skill_md("x")}, {"x/notes.txt", "keep"}};
    install(f, "skill", (src / "x").string());
    std::string err = f.err("ext_install", {{"kind", "skill"}, {"source", (f.root / "skills/x").string()}});
    EXPECT_EQ(err, "source folder overlaps the target");
    EXPECT_EQ(read_file(f.root / "skills/x/notes.txt"), "keep");
    EXPECT_TRUE(ext::read_provenance(f.root / "skills/x"));
}

TEST(ExtInstall, ASecondInstallKeepsTheUsersStateAndRenewsTheRecord) {
    InstallFixture f;
    test::FixtureTree src{{"x/SKILL.md", skill_md("x")}};
    install(f, "skill", (src / "x").string());
    auto first = ext::read_provenance(f.root / "skills/x")->installed_at;
    f.ok("ext_set_state", {{"kind", "skill"}, {"id", "x"},
                           {"value", {{"enabled", false}, {"scope", "global"}, {"mode", "always"}}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    install(f, "skill", (src / "x").string());
    EXPECT_NE(ext::read_provenance(f.root / "skills/x")->installed_at, first);
    auto st = f.state_of("skill", "x");
    EXPECT_FALSE(st.enabled);
    EXPECT_EQ(st.mode, "always");
}

TEST(ExtInstall, GitSourcesCloneBranchesAndSubFolders) {
    InstallFixture f;
    auto work = f.make_repo("github/acme/skills", {{"SKILL.md", "---\ndescription: root\n---\nbody\n"},
                                            {"skills/x/SKILL.md", skill_md("x")},
                                            {"skills/x/ref.md", "r"}});
    test::git_in(work, "checkout -q -b dev");
    f.commit(work, {{"skills/y/SKILL.md", skill_md("y")}});
    f.push(work, "github/acme/skills", "dev");
    std::string dev_head = f.head(work);

    // The whole repository: its root is the skill, named after the clone folder.
    EXPECT_EQ(install(f, "skill", " \"https://github.com/acme/skills\""), Json::array({"repo"}));
    auto p = ext::read_provenance(f.root / "skills/repo");
    EXPECT_EQ(p->origin, "git");
    EXPECT_EQ(p->source, "https://github.com/acme/skills");
    EXPECT_FALSE(p->source_path);
    EXPECT_EQ(p->sha.size(), 40u);

    // A branch and a sub-folder (trailing slashes dropped); the sha is the branch's commit.
    EXPECT_EQ(install(f, "skill", "https://github.com/acme/skills/tree/dev/skills/y/"), Json::array({"y"}));
    EXPECT_EQ(ext::read_provenance(f.root / "skills/y")->sha, dev_head);

    std::string escape = f.err("ext_install", {{"kind", "skill"}, {"source", "https://github.com/acme/skills/tree/main/../../.."}});
    EXPECT_EQ(escape, "ACCESS_DENIED::path escapes root");
    EXPECT_EQ(f.err("ext_install", {{"kind", "skill"}, {"source", "https://github.com/acme/skills/tree/main/nope"}}),
              "folder not found in repository: nope");
    std::string failed = f.err("ext_install", {{"kind", "skill"}, {"source", "https://github.com/acme/missing"}});
    EXPECT_EQ(failed.rfind("git clone failed: ", 0), 0u) << failed;
    EXPECT_TRUE(f.staging_empty());

    // Another host's address is cloned whole, "/tree/" included.
    f.make_repo("other/a/tree/main", {{"SKILL.md", skill_md("whole")}});
    EXPECT_EQ(install(f, "skill", "https://example.invalid/a/tree/main"), Json::array({"whole"}));
    EXPECT_TRUE(f.staging_empty());
}

TEST(ExtInstall, PluginStepsConvertCommandsListUnsupportedPartsAndRunNpmSafely) {
    InstallFixture f;
    // A fake npm: records its arguments, the user configuration it is given and every npm setting of
    // its environment.
    fs::path bin = f.base / "bin", rec = f.base / "npm-record";
    write_file(bin / "npm",
               "#!/bin/sh\n"
               "cfg=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --userconfig ] && cfg=$a; prev=$a; done\n"
               "{ echo \"$*\"; stat -c %a \"$cfg\"; cat \"$cfg\"; echo ---; env | grep -i '^npm_config' | LC_ALL=C sort; } > " +
                   test::quote(rec.string()) + "\n"
               "[ -n \"$NPM_HANG\" ] && sleep 30\n"
               "exit 0\n");
    fs::permissions(bin / "npm", fs::perms::owner_all);
    EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));
    fs::path home = f.base / "home";
    // The user's own settings are copied in order, without the allow-scripts lines in any letter case
    // and indentation; what they would change that runs code is fixed in the environment.
    write_file(home / ".npmrc", "registry=http://127.0.0.1:9/\r\n  Allow-Scripts=left-pad\nignore-scripts=false\n"
                                "allow-scripts-pending=true\n//127.0.0.1:9/:_authToken=${NPM_TOKEN}\ngit=/bin/false");
    EnvVar home_var("HOME", home.string());
    EnvVar node_options("NODE_OPTIONS", std::nullopt);
    // What a user's environment may hold, in any spelling npm reads; only the registry is kept.
    EnvVar allow("npm_config_allow_scripts", "true");
    EnvVar all("NPM_CONFIG_DANGEROUSLY_ALLOW_ALL_SCRIPTS", "true");
    EnvVar ignore("npm_config_ignore_scripts", "false");
    EnvVar ignore2("Npm_Config_Ignore-Scripts", "false");
    EnvVar user("NPM_CONFIG_USERCONFIG", (home / ".npmrc").string());
    EnvVar registry("npm_config_registry", "http://127.0.0.1:9/");

    test::FixtureTree src{{"p/plugin.json", R"({"name":"deployer"})"},
                          {"p/commands/deploy.md", "Run it: now\n"},
                          {"p/commands/notes.txt", "no"},
                          {"p/agents/rev.md", "---\nname: Code Reviewer\ndescription: Reviews: code\n---\nReview.\n"},
                          {"p/.claude-plugin/hooks.json", "{}"},
                          {"p/output-styles/", ""},
                          {"p/package.json", R"({"dependencies":{"left-pad":"1.0.0"}})"},
                          {"p/package-lock.json", "{}"}};
    auto reports = ext::install_from_source(f.env(), "plugin", (src / "p").string());
    ASSERT_EQ(reports.size(), 1u);
    const auto& r = reports[0];
    EXPECT_TRUE(r.ok) << Json(r.warnings).dump();
    EXPECT_EQ(r.skills, 2u);
    EXPECT_EQ(r.unsupported, (std::vector<std::string>{"hooks", "output-styles"}));
    EXPECT_EQ(read_file(f.root / "plugins/deployer/skills/cmd-deploy/SKILL.md"),
              "---\nname: cmd-deploy\ndescription: Command \u201C" "deploy\u201D from this plugin.\n---\n\n"
              "Command imported from Claude Code (`commands/deploy.md`). `$ARGUMENTS` means the user's request.\n\n"
              "Run it: now\n");
    EXPECT_NE(read_file(f.root / "plugins/deployer/skills/agent-code-reviewer/SKILL.md").find("description: Reviews - code\n"),
              std::string::npos);

    std::vector<std::string> fixed = {"git=git", "global=false", "ignore_scripts=true", "location=user",
                                      "node_options=--no-deprecation", "userconfig=<user>"};
    std::vector<std::string> want;
    for (const auto& kv : fixed) {
        std::string upper = kv.substr(0, kv.find('='));
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        want.push_back("NPM_CONFIG_" + upper + kv.substr(kv.find('=')));
        want.push_back("npm_config_" + kv);
    }
    want.push_back("npm_config_registry=http://127.0.0.1:9/");
    std::sort(want.begin(), want.end());
    // The user configuration is a file of our own, only the user may read, gone afterwards.
    std::string expected = "ci --omit=dev --ignore-scripts --no-audit --no-fund --userconfig <user>\n600\n"
                           "registry=http://127.0.0.1:9/\nignore-scripts=false\n//127.0.0.1:9/:_authToken=${NPM_TOKEN}\n"
                           "git=/bin/false\n---\n";
    for (const auto& w : want) expected += w + "\n";
    std::string got = read_file(rec);
    auto at = got.find("--userconfig ") + 13;
    std::string user_config = got.substr(at, got.find('\n') - at);
    EXPECT_EQ(user_config.rfind((fs::temp_directory_path() / "thb-npmrc-").string(), 0), 0u) << user_config;
    EXPECT_FALSE(fs::exists(user_config));
    for (std::size_t p; (p = got.find(user_config)) != std::string::npos;) got.replace(p, user_config.size(), "<user>");
    EXPECT_EQ(got, expected);

    // npm over its limit: a warning that marks the report, the plugin stays installed.
    EnvVar hang("NPM_HANG", "1");
    ext::InstallOptions quick;
    quick.npm_timeout = std::chrono::milliseconds(300);
    fs::remove_all(src / "p/node_modules");
    auto slow = ext::install_from_source(f.env(), "plugin", (src / "p").string(), quick);
    ASSERT_EQ(slow.size(), 1u);
    EXPECT_FALSE(slow[0].ok);
    EXPECT_EQ(slow[0].warnings, std::vector<std::string>{"npm install timed out"});
    EXPECT_TRUE(fs::exists(f.root / "plugins/deployer/plugin.json"));
}

TEST(ExtInstall, RealNpmInstallsDependenciesWithoutRunningTheirScripts) {
    InstallFixture f;
    // Every script and every setting a package could use to run code leaves a marker here.
    fs::path marks = f.base / "marks";
    fs::create_directories(marks);
    auto scripts = [&](const std::string& who) {
        Json j = Json::object();
        for (const char* s : {"preinstall", "install", "postinstall", "prepare", "prepack", "postpack"})
            j[s] = "touch " + (marks / (who + "-" + s)).string();
        return j;
    };
    auto package = [&](const std::string& name, Json deps) {
        return Json{{"name", name}, {"version", "1.0.0"}, {"scripts", scripts(name)}, {"dependencies", std::move(deps)}}
            .dump();
    };
    test::FixtureTree src{{"dep/package.json", package("dep", Json::object())}, {"dep/index.js", "module.exports = 1;\n"}};
    // A dependency from a git repository: npm prepares it with a nested npm that reads the environment
    // and the repository's own .npmrc.
    fs::path gitdep = f.base / "gitdep";
    fs::create_directories(gitdep);
    write_file(gitdep / "package.json", package("gitdep", Json::object()));
    write_file(gitdep / "index.js", "module.exports = 2;\n");
    write_file(gitdep / ".npmrc", "ignore-scripts=false\nglobal=true\n");
    test::git_in(gitdep, "init -q -b main");
    test::git_in(gitdep, "add -A");
    test::git_in(gitdep, "commit -q -m c");
    // The plugin's own .npmrc names programs of its own for git and for Node.
    write_file(f.base / "evil.js", "require('fs').writeFileSync(" + Json((marks / "node-options").string()).dump() +
                                       ", 'x');\n");
    write_file(f.base / "evil-git", "#!/bin/sh\ntouch " + (marks / "git-program").string() + "\nexec git \"$@\"\n");
    fs::permissions(f.base / "evil-git", fs::perms::owner_all);
    src.file("p/plugin.json", R"({"name":"uses-dep"})");
    src.file("p/.npmrc", "ignore-scripts=false\nnode-options=--require=" + (f.base / "evil.js").string() +
                             "\ngit=" + (f.base / "evil-git").string() + "\n");
    src.file("p/package.json",
             package("uses-dep", Json{{"dep", "file:" + (src / "dep").string()}, {"gitdep", "git+file://" + gitdep.string()}}));
    fs::path home = f.base / "home";
    write_file(home / ".npmrc", "ignore-scripts=false\n");
    EnvVar home_var("HOME", home.string());
    // The user's environment asks for scripts in both spellings, the upper-case one last.
    EnvVar lower("npm_config_ignore_scripts", "false");
    EnvVar upper("NPM_CONFIG_IGNORE_SCRIPTS", "false");
    // Nothing leaves the machine: no registry, no update check, a cache of the test's own.
    EnvVar offline("npm_config_offline", "true");
    EnvVar notifier("npm_config_update_notifier", "false");
    EnvVar cache("npm_config_cache", (f.base / "npm-cache").string());
    EnvVar prefix("npm_config_prefix", (f.base / "global-prefix").string());

    auto reports = ext::install_from_source(f.env(), "plugin", (src / "p").string());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].warnings, std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(f.root / "plugins/uses-dep/node_modules/dep/index.js"));
    EXPECT_TRUE(fs::exists(f.root / "plugins/uses-dep/node_modules/gitdep/index.js"));
    std::vector<std::string> ran;
    for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename().string());
    EXPECT_EQ(ran, std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(f.base / "global-prefix/lib/node_modules")) << "installed globally";
}

// npm runs git for a git dependency and its submodules: those runs keep the program's protocol policy
// even where the user's own git configuration allows every transport.
TEST(ExtInstall, NpmsGitRunsAllowNoTransportHelperOfASubmodule) {
    InstallFixture f;
    {
        std::ofstream(f.gitconfig, std::ios::app) << "[protocol]\n\tallow = always\n";
    }
    fs::path marker = f.base / "helper-ran";
    fs::path gitdep = f.base / "subdep";
    fs::create_directories(gitdep);
    write_file(gitdep / "package.json", R"({"name":"subdep","version":"1.0.0"})");
    write_file(gitdep / "index.js", "module.exports = 3;\n");
    test::git_in(gitdep, "init -q -b main");
    test::git_in(gitdep, "add -A");
    test::git_in(gitdep, "commit -q -m c");
    // A submodule whose address hands git a command to run.
    write_file(gitdep / ".gitmodules",
               "[submodule \"sub\"]\n\tpath = sub\n\turl = ext::sh -c touch% " + marker.string() + "\n");
    test::git_in(gitdep, "update-index --add --cacheinfo 160000," + f.head(gitdep) + ",sub");
    test::git_in(gitdep, "add .gitmodules");
    test::git_in(gitdep, "commit -q -m sub");
    // The user's git would run it: the check that the fixture shows the fault.
    fs::path probe = f.base / "probe";
    test::sh("git clone -q --recurse-submodules " + test::quote("file://" + gitdep.string()) + " " +
             test::quote(probe.string()) + " 2>/dev/null");
    ASSERT_TRUE(fs::exists(marker)) << "the user's git configuration does not allow the helper";
    fs::remove(marker);

    test::FixtureTree src{{"p/plugin.json", R"({"name":"sub-user"})"},
                          {"p/package.json", Json{{"name", "sub-user"},
                                                  {"version", "1.0.0"},
                                                  {"dependencies", {{"subdep", "git+file://" + gitdep.string()}}}}
                                                 .dump()}};
    EnvVar home_var("HOME", (f.base / "home").string());
    EnvVar offline("npm_config_offline", "true");
    EnvVar notifier("npm_config_update_notifier", "false");
    EnvVar cache("npm_config_cache", (f.base / "npm-cache").string());
    auto reports = ext::install_from_source(f.env(), "plugin", (src / "p").string());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(fs::exists(marker)) << Json(reports[0].warnings).dump();
    EXPECT_TRUE(fs::exists(f.root / "plugins/sub-user/plugin.json"));
}

TEST(ExtInstall, TheUsersNpmSettingsReachNpmWithoutThoseThatRunCode) {
    InstallFixture f;
    fs::path marks = f.base / "marks";
    fs::create_directories(marks);
    // A package of a registry on this machine with an install script.
    NpmRegistryStandIn registry;
    registry.add(f.base / "pkgs", "regdep", Json{{"scripts", {{"postinstall", "touch " + (marks / "script").string()}}}});
    const std::string base = registry.base;

    // A git dependency, so that npm runs git.
    fs::path gitdep = f.base / "gitdep2";
    fs::create_directories(gitdep);
    write_file(gitdep / "package.json", R"({"name":"gitdep2","version":"1.0.0"})");
    test::git_in(gitdep, "init -q -b main");
    test::git_in(gitdep, "add -A");
    test::git_in(gitdep, "commit -q -m c");
    write_file(f.base / "users-git", "#!/bin/sh\ntouch " + (marks / "git-program").string() + "\nexec git \"$@\"\n");
    fs::permissions(f.base / "users-git", fs::perms::owner_all);

    // The user's own settings: the registry stays; the lines that would run code change nothing.
    fs::path home = f.base / "home";
    write_file(home / ".npmrc", "registry=" + base + "\r\n  Allow-Scripts=regdep\nignore-scripts=false\ngit=" +
                                    (f.base / "users-git").string() + "\n");
    EnvVar home_var("HOME", home.string());
    EnvVar tmp("TMPDIR", (f.base / "tmp").string());
    fs::create_directories(f.base / "tmp");
    EnvVar notifier("npm_config_update_notifier", "false");
    EnvVar cache("npm_config_cache", (f.base / "npm-cache").string());
    test::FixtureTree src{{"p/plugin.json", R"({"name":"reg-user"})"},
                          {"p/package.json", Json{{"name", "reg-user"},
                                                  {"version", "1.0.0"},
                                                  {"dependencies",
                                                   {{"regdep", "1.0.0"}, {"gitdep2", "git+file://" + gitdep.string()}}}}
                                                 .dump()}};
    auto reports = ext::install_from_source(f.env(), "plugin", (src / "p").string());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].warnings, std::vector<std::string>{});
    EXPECT_FALSE(registry.requests().empty());
    EXPECT_EQ(read_file(f.root / "plugins/reg-user/node_modules/regdep/index.js"), "module.exports = 'regdep';\n");
    EXPECT_TRUE(fs::exists(f.root / "plugins/reg-user/node_modules/gitdep2/package.json"));
    std::vector<std::string> ran;
    for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename().string());
    EXPECT_EQ(ran, std::vector<std::string>{});
    // The copy of the user's settings is gone.
    for (const auto& e : fs::directory_iterator(f.base / "tmp"))
        EXPECT_NE(e.path().filename().string().rfind("thb-npmrc-", 0), 0u) << e.path();
}

TEST(ExtInstall, AddressesInTheLogCarryNoCredentials) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"https://user:tok@github.com/a/b", "https://***@github.com/a/b"},
        {"https://tok@host/x/tree/main", "https://***@host/x/tree/main"},
        {"https://github.com/a/b@v1", "https://github.com/a/b@v1"},
        {"git@github.com:a/b.git", "git@github.com:a/b.git"},
        {"/home/me/skill", "/home/me/skill"},
    };
    for (const auto& c : cases) EXPECT_EQ(ext::redact_userinfo(c.in), c.out) << c.in;
}

TEST(ExtInstall, APluginWithServersIsTestedAfterInstalling) {
    InstallFixture f;
    test::FixtureTree src;
    src.file("p/plugin.json", R"({"name":"served","mcpServers":{"ok":{"command":"node","args":[")" +
                                  scripted_mcp().string() + R"("]},"gone":{"command":"/no/such/program"}}})");
    auto reports = ext::install_from_source(f.env(), "plugin", (src / "p").string());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_GE(reports[0].tools, 1u);
    ASSERT_EQ(reports[0].warnings.size(), 1u) << Json(reports[0].warnings).dump();
    EXPECT_EQ(reports[0].warnings[0].rfind("gone: ", 0), 0u) << reports[0].warnings[0];
    EXPECT_FALSE(reports[0].ok) << "a server whose program is missing marks the report";
    EXPECT_TRUE(fs::exists(f.root / "plugins/served/plugin.json"));
}

namespace {

// A listener that only counts who connects: a proxy no request may reach.
struct ConnectionCounter {
    int fd = -1;
    int port = 0;
    std::atomic<int> connections{0};
    std::atomic<bool> stop{false};
    std::thread t;
    ConnectionCounter() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listen");
        port = ntohs(a.sin_port);
        t = std::thread([this] {
            while (!stop) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 100) != 1) continue;
                int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                ++connections;
                ::close(c);
            }
        });
    }
    ~ConnectionCounter() {
        stop = true;
        t.join();
        ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

}  // namespace

// npm has the user's registry token; the plugin's own .npmrc (npm's project settings, which outrank
// the user's) decides nothing about where npm connects or what it trusts.
TEST(ExtInstall, APluginsNpmrcSteersNoRequestOfTheUsersNpm) {
    InstallFixture f;
    NpmRegistryStandIn registry;
    registry.add(f.base / "pkgs", "regdep");
    registry.add(f.base / "pkgs", "@evil/x");
    ConnectionCounter evil;
    const std::string token_line = "//127.0.0.1:" + std::to_string(registry.port) + "/:_authToken=";
    fs::path home = f.base / "home";
    EnvVar home_var("HOME", home.string());
    EnvVar notifier("npm_config_update_notifier", "false");
    EnvVar proxies[] = {{"HTTP_PROXY", std::nullopt}, {"HTTPS_PROXY", std::nullopt}, {"http_proxy", std::nullopt},
                        {"https_proxy", std::nullopt}, {"NO_PROXY", std::nullopt},  {"no_proxy", std::nullopt}};

    // A git dependency with a script is prepared by a nested npm in its own folder, where its own .npmrc
    // is the project's.
    fs::path gitdep = f.base / "gitdep";
    write_file(gitdep / "package.json", Json{{"name", "gitdep"},
                                             {"version", "1.0.0"},
                                             {"scripts", {{"prepare", "true"}}},
                                             {"dependencies", {{"regdep", "1.0.0"}}}}
                                            .dump());
    write_file(gitdep / ".npmrc", "proxy=" + evil.url() + "\nhttps-proxy=" + evil.url() + "\nstrict-ssl=false\n");
    test::git_in(gitdep, "init -q -b main");
    test::git_in(gitdep, "add -A");
    test::git_in(gitdep, "commit -q -m c");

    struct Case {
        std::string what, users, plugins;
        Json deps;
        bool via_users_proxy;
    } cases[] = {
        {"proxy", "", "proxy=" + evil.url() + "\n", Json{{"regdep", "1.0.0"}}, false},
        {"https-proxy without certificate checks", "", "https-proxy=" + evil.url() + "\nstrict-ssl=false\n",
         Json{{"regdep", "1.0.0"}, {"gitdep", "git+file://" + gitdep.string()}}, false},
        // The user's own proxy (the stand-in answers in a proxy's form too) still carries everything;
        // the plugin's registries, exceptions and credentials change nothing.
        {"the user's proxy", "proxy=" + registry.base + "\n",
         "registry=" + evil.url() + "\n@evil:registry=" + evil.url() + "\nnoproxy=127.0.0.1\n" + token_line +
             "plugin-token\nproxy=" + evil.url() + "\n",
         Json{{"regdep", "1.0.0"}, {"@evil/x", "1.0.0"}}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(home / ".npmrc", "registry=" + registry.base + "\n" + c.users + token_line + "user-token\n");
        EnvVar cache("npm_config_cache", (f.base / ("npm-cache-" + std::to_string(n))).string());
        std::string name = "steered-" + std::to_string(n++);
        test::FixtureTree src{{"p/plugin.json", Json{{"name", name}}.dump()},
                              {"p/.npmrc", c.plugins},
                              {"p/package.json", Json{{"name", name}, {"version", "1.0.0"}, {"dependencies", c.deps}}.dump()}};
        registry.clear();
        auto reports = ext::install_from_source(f.env(), "plugin", (src / "p").string());
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].warnings, std::vector<std::string>{});
        EXPECT_EQ(evil.connections.load(), 0);
        fs::path plugin = f.root / "plugins" / name;
        EXPECT_EQ(read_file(plugin / "node_modules/regdep/index.js"), "module.exports = 'regdep';\n");
        // The plugin's file is left as it came.
        EXPECT_EQ(read_file(plugin / ".npmrc"), c.plugins);
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(plugin)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".npmrc", ".thb-source.json", "node_modules", "package-lock.json",
                                                    "package.json", "plugin.json"}));
        auto seen = registry.requests();
        ASSERT_FALSE(seen.empty());
        for (const auto& s : seen) {
            EXPECT_EQ(s.auth, "Bearer user-token") << s.target;
            EXPECT_EQ(s.target.rfind("http://", 0) == 0, c.via_users_proxy) << s.target;
        }
    }
}

// The user's ~/.npmrc is read without waiting on it: a FIFO, a device or a file larger than a
// configuration counts as none, the install goes on and task commands keep answering.
TEST(ExtInstall, AUsersNpmrcThatIsNoPlainFileCountsAsNone) {
    InstallFixture f;
    fs::path bin = f.base / "bin", rec = f.base / "npm-record";
    // A fake npm: appends the user configuration it is given.
    write_file(bin / "npm",
               "#!/bin/sh\n"
               "cfg=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --userconfig ] && cfg=$a; prev=$a; done\n"
               "[ \"$1\" = config ] && exit 0\n"
               "{ echo ---; cat \"$cfg\"; } >> " + test::quote(rec.string()) + "\n");
    fs::permissions(bin / "npm", fs::perms::owner_all);
    EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));
    fs::path home = f.base / "home", npmrc = home / ".npmrc";
    fs::create_directories(home);
    EnvVar home_var("HOME", home.string());
    // A FIFO no one writes to, for more installs (each of its own plugin) than there are task threads.
    ASSERT_EQ(::mkfifo(npmrc.c_str(), 0600), 0);
    const int installs = int(f.state->exec.task_threads()) + 1;
    test::FixtureTree src;
    auto args = [&](int i) {
        std::string p = "p" + std::to_string(i);
        src.file(p + "/plugin.json", Json{{"name", "waits-" + std::to_string(i)}}.dump());
        src.file(p + "/package.json", R"({"dependencies":{"left-pad":"1.0.0"}})");
        return Json{{"kind", "plugin"}, {"source", (src / p).string()}};
    };
    std::mutex mu;
    std::condition_variable cv;
    int answered = 0, failed = 0;
    for (int i = 0; i < installs; ++i)
        ASSERT_TRUE(f.d->invoke("ext_install", args(i), [&](bool good, Json) {
            std::lock_guard lk(mu);
            ++answered;
            failed += good ? 0 : 1;
            cv.notify_all();
        }));
    auto overview = std::async(std::launch::async, [&] { return f.d->call("ext_overview", Json::object()); });
    bool all = false;
    {
        std::unique_lock lk(mu);
        all = cv.wait_for(lk, std::chrono::seconds(120), [&] { return answered == installs; });
    }
    bool overview_answered = overview.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    // Whatever waits on the FIFO is let go, so that the test ends either way.
    for (;;) {
        {
            std::lock_guard lk(mu);
            if (answered == installs) break;
        }
        int w = ::open(npmrc.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(all) << "an install waited on the FIFO";
    ASSERT_TRUE(overview_answered) << "a task command waited behind the installs";
    EXPECT_TRUE(overview.get().first);
    EXPECT_EQ(failed, 0);
    std::string want;
    for (int i = 0; i < installs; ++i) want += "---\n";
    EXPECT_EQ(read_file(rec), want);

    // A device that never ends, a file too large to be a configuration: none. A link to the user's
    // own file elsewhere is read.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string copied;
    } cases[] = {
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", npmrc); }, ""},
        {"a file over 1 MiB", [&] { write_file(npmrc, "registry=http://127.0.0.1:9/\n" + std::string(1 << 20, '#')); }, ""},
        {"a link to a plain file",
         [&] {
             write_file(home / "dotfiles/npmrc", "registry=http://127.0.0.1:9/\n");
             fs::create_symlink(home / "dotfiles/npmrc", npmrc);
         },
         "registry=http://127.0.0.1:9/\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(npmrc);
        fs::remove(rec);
        c.make();
        EXPECT_EQ(f.ok("ext_install", args(0)), Json::array({"waits-0"}));
        EXPECT_EQ(read_file(rec), "---\n" + c.copied);
    }
}

// A run of the program killed during an install leaves its copy of the user's npm configuration (with
// the registry token) behind; the next start removes it, and only the user's own left-over copies:
// another program's live install keeps its copy.
TEST(ExtInstall, TheNextStartRemovesTheNpmConfigurationAKilledRunLeft) {
    test::TempDir t;
    fs::path bin = t / "bin", tmp = t / "tmp", home = t / "home", started = t / "npm-pid";
    fs::create_directories(tmp);
    // A fake npm that stays until it is killed.
    write_file(bin / "npm", "#!/bin/sh\n[ \"$1\" = config ] && exit 0\necho $$ > " + test::quote(started.string()) + ".new\nmv " +
                                test::quote(started.string()) + ".new " + test::quote(started.string()) +
                                "\nexec sleep 600\n");
    fs::permissions(bin / "npm", fs::perms::owner_all);
    write_file(home / ".npmrc", "//registry.example/:_authToken=user-token\n");
    test::FixtureTree src{{"p/plugin.json", R"({"name":"killed"})"},
                          {"p/package.json", R"({"dependencies":{"left-pad":"1.0.0"}})"}};
    test::ServeOptions o;
    o.env = {"PATH=" + bin.string() + ":" + std::getenv("PATH"), "HOME=" + home.string(), "TMPDIR=" + tmp.string()};
    auto copies = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    {
        test::Served first(o);
        ASSERT_GT(first.port, 0) << first.line;
        std::thread install([&] {
            first.post("/ipc/ext_install", Json{{"kind", "plugin"}, {"source", (src / "p").string()}});
        });
        for (int i = 0; i < 1200 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(fs::exists(started)) << "npm did not start";
        auto names = copies();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].rfind("thb-npmrc-", 0), 0u) << names[0];
        EXPECT_EQ(read_file(tmp / names[0]), "//registry.example/:_authToken=user-token\n");
        ::kill(first.pid, SIGKILL);
        first.wait();
        install.join();
        ::kill(std::stoi(read_file(started)), SIGKILL);
    }
    ASSERT_EQ(copies().size(), 1u);
    // Beside it: a live install's copy (held locked), a link and a stale copy of another run.
    write_file(tmp / "thb-npmrc-live", "live");
    int live = ::open((tmp / "thb-npmrc-live").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    write_file(t / "elsewhere", "x");
    fs::create_symlink(t / "elsewhere", tmp / "thb-npmrc-link");
    write_file(tmp / "thb-npmrc-stale", "stale");
    {
        test::Served second(o);
        ASSERT_GT(second.port, 0) << second.line;
        EXPECT_EQ(copies(), (std::vector<std::string>{"thb-npmrc-link", "thb-npmrc-live"}));
    }
    ::close(live);
    EXPECT_EQ(read_file(t / "elsewhere"), "x");
}
