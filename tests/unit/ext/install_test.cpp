// Installing from folders, manifest files, archives and git addresses, through the ext_install command.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../support/error_of.hpp"
#include "../support/fixture_tree.hpp"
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
    // A fake npm: records its arguments and the configuration file's mode, and the file's path.
    fs::path bin = f.base / "bin", rec = f.base / "npm-record";
    write_file(bin / "npm",
               "#!/bin/sh\n"
               "cfg=''; prev=''; for a in \"$@\"; do [ \"$prev\" = --userconfig ] && cfg=$a; prev=$a; done\n"
               "{ echo \"$*\"; stat -c %a \"$cfg\"; echo \"$cfg\"; cat \"$cfg\"; echo \"env:${npm_config_allow_scripts:-unset}\"; } > " +
                   test::quote(rec.string()) + "\n"
                   "[ -n \"$NPM_HANG\" ] && sleep 30\n"
                   "exit 0\n");
    fs::permissions(bin / "npm", fs::perms::owner_all);
    EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));
    fs::path home = f.base / "home";
    write_file(home / ".npmrc", "registry=http://127.0.0.1:9/\n  Allow-Scripts=true\r\n//host/:_authToken=t\n");
    EnvVar home_var("HOME", home.string());
    EnvVar allow("npm_config_allow_scripts", "true");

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

    auto lines = read_file(rec);
    auto cfg_at = lines.find('\n');
    EXPECT_EQ(lines.substr(0, lines.find(" --userconfig")), "ci --omit=dev --ignore-scripts --no-audit --no-fund");
    EXPECT_EQ(lines.substr(cfg_at + 1, 4), "600\n");
    EXPECT_NE(lines.find("registry=http://127.0.0.1:9/\n//host/:_authToken=t\n"), std::string::npos);
    EXPECT_EQ(lines.find("llow-"), std::string::npos);
    EXPECT_NE(lines.find("env:unset"), std::string::npos);
    std::string cfg = lines.substr(cfg_at + 5, lines.find('\n', cfg_at + 5) - cfg_at - 5);
    EXPECT_EQ(cfg.rfind((fs::temp_directory_path() / "thb-npmrc-").string(), 0), 0u) << cfg;
    EXPECT_FALSE(fs::exists(cfg)) << "the copy of the tokens outlived the run";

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
    fs::path marker = f.base / "postinstall-ran";
    test::FixtureTree src{{"dep/package.json", R"({"name":"dep","version":"1.0.0","scripts":{"postinstall":"touch )" +
                                                   marker.string() + R"("}})"},
                          {"dep/index.js", "module.exports = 1;\n"}};
    src.file("p/plugin.json", R"({"name":"uses-dep"})");
    src.file("p/package.json", R"({"name":"uses-dep","version":"1.0.0","scripts":{"postinstall":"touch )" +
                                   marker.string() + R"("},"dependencies":{"dep":"file:)" + (src / "dep").string() +
                                   R"("}})");
    fs::path home = f.base / "home";
    write_file(home / ".npmrc", "offline=true\ncache=" + (f.base / "npm-cache").string() + "\n");
    EnvVar home_var("HOME", home.string());
    auto reports = ext::install_from_source(f.env(), "plugin", (src / "p").string());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].ok) << Json(reports[0].warnings).dump();
    EXPECT_TRUE(fs::exists(f.root / "plugins/uses-dep/node_modules/dep"));
    EXPECT_FALSE(fs::exists(marker));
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
