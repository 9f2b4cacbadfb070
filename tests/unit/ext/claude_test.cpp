// Finding what Claude Code has installed and importing it.
#include <gtest/gtest.h>

#include "../support/fixture_tree.hpp"
#include "install_env.hpp"

using namespace th;
using namespace th::testing;

namespace {

// A Claude home with two plugins of one marketplace, a plugin without one, skills and marketplaces.
struct ClaudeHome {
    explicit ClaudeHome(const fs::path& dir) : home(dir) {
        write_file(home / "plugins/cache/fmt/plugin.json", R"({"name":"Formatter","description":"Formats"})");
        write_file(home / "plugins/cache/fmt/hooks/x.sh", "");
        write_file(home / "plugins/cache/lint/.claude-plugin/plugin.json", R"({"name":"lint","version":"2.0.0"})");
        write_file(home / "plugins/cache/empty/readme.md", "no plugin here");
        std::string c = (home / "plugins/cache").string();
        write_file(home / "plugins/installed_plugins.json",
                   R"({"plugins":{
                     "fmt@acme":[{"installPath":"/gone","version":"0.1"},{"installPath":")" + c + R"(/fmt","version":"0.9","gitCommitSha":"abc"}],
                     "lint":[{"installPath":")" + c + R"(/lint","version":"1.0"}],
                     "broken@acme":[{"installPath":")" + c + R"(/empty"}],
                     "none@acme":[],
                     "moved@acme":[{"installPath":"/no/such/folder"}]}})");
        write_file(home / "settings.json", R"({"enabledPlugins":{"fmt@acme":false,"lint":"no"}})");
        write_file(home / "skills/tool/SKILL.md", "---\nname: My Tool\ndescription: Does things\n---\nBody\n");
        write_file(home / "skills/plain/SKILL.md", "no front matter\n");
        write_file(home / "skills/empty/readme.md", "no skill");
        write_file(home / "plugins/known_marketplaces.json",
                   R"({"acme":{"source":{"source":"github","repo":"acme/market"}},
                      "direct":{"source":{"source":"git","url":"https://example.invalid/d.git"}},
                      "local":{"source":{"source":"directory","path":"/x"}},
                      "claude-plugins-official":{"source":{"source":"url","url":"https://elsewhere"}}})");
    }
    fs::path home;
};

}  // namespace

TEST(ClaudeImport, TheScanShowsPluginsSkillsAndMarketplaces) {
    InstallFixture f;
    {
        EnvVar dir("CLAUDE_CONFIG_DIR", (f.base / "absent").string());
        EnvVar home("HOME", (f.base / "nohome").string());
        auto none = f.ok("ext_claude_scan", Json::object());
        EXPECT_EQ(none, Json({{"found", false}, {"home", ""}, {"items", Json::array()}, {"marketplaces", Json::array()}}));
        EXPECT_EQ(f.err("ext_claude_import", {{"keys", Json::array()}, {"verify", false}}), "CLAUDE_NOT_FOUND");
    }
    // A missing CLAUDE_CONFIG_DIR falls back to the profile's .claude.
    ClaudeHome c(f.base / "profile/.claude");
    EnvVar dir("CLAUDE_CONFIG_DIR", (f.base / "absent").string());
    EnvVar home("HOME", (f.base / "profile").string());
    write_file(f.root / "skills/my-tool/SKILL.md", skill_md("My Tool"));

    auto scan = f.ok("ext_claude_scan", Json::object());
    EXPECT_EQ(scan["found"], true);
    EXPECT_EQ(scan["home"], c.home.string());
    std::vector<std::string> keys;
    for (const auto& i : scan["items"]) keys.push_back(i["kind"].get<std::string>() + ":" + i["key"].get<std::string>());
    EXPECT_EQ(keys, (std::vector<std::string>{"plugin:broken@acme", "plugin:fmt@acme", "plugin:lint", "skill:tool",
                                              "skill:plain"}));
    const auto& fmt = scan["items"][1];
    EXPECT_EQ(fmt["name"], "Formatter");
    EXPECT_EQ(fmt["version"], "0.9");  // the last record's, the manifest has none
    EXPECT_EQ(fmt["enabled"], false);
    EXPECT_EQ(fmt["marketplace"], "acme");
    EXPECT_EQ(fmt["appId"], "formatter");
    EXPECT_EQ(fmt["unsupported"], Json::array({"hooks"}));
    const auto& lint = scan["items"][2];
    EXPECT_EQ(lint["version"], "2.0.0");
    EXPECT_EQ(lint["enabled"], true);
    EXPECT_EQ(lint["marketplace"], nullptr);
    EXPECT_EQ(scan["items"][0]["name"], "broken");  // no plugin folder: the key's name
    const auto& tool = scan["items"][3];
    EXPECT_EQ(tool["appId"], "my-tool");
    EXPECT_EQ(tool["installed"], true);
    EXPECT_EQ(tool["description"], "Does things");
    EXPECT_EQ(scan["items"][4]["name"], "plain");
    EXPECT_EQ(scan["marketplaces"],
              Json::array({{{"name", "acme"}, {"url", "https://github.com/acme/market.git"}},
                           {{"name", "claude-plugins-official"}, {"url", "https://elsewhere"}},
                           {{"name", "direct"}, {"url", "https://example.invalid/d.git"}}}));
}

TEST(ClaudeImport, ImportsTheSelectedItemsAndReportsEachOne) {
    InstallFixture f;
    ClaudeHome c(f.base / "claude");
    EnvVar dir("CLAUDE_CONFIG_DIR", c.home.string());

    auto nothing = f.ok("ext_claude_import", {{"keys", {"plugin:nope"}}, {"verify", false}});
    EXPECT_EQ(nothing, Json::array());
    EXPECT_EQ(f.activity().front().message, "Imported 0/0 items from Claude Code");
    EXPECT_EQ(f.activity().front().level, "success");
    auto markets = ext::load_marketplaces(*f.state);
    ASSERT_EQ(markets.size(), 3u);
    EXPECT_EQ(markets[0].url, ext::kDefaultMarketUrl);  // a configured name keeps its url
    EXPECT_EQ(markets[1].name, "acme");

    auto reports = f.ok("ext_claude_import",
                        {{"keys", {"plugin:fmt@acme", "plugin:broken@acme", "plugin:lint", "skill:tool"}}, {"verify", false}});
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0]["id"], "broken");
    EXPECT_EQ(reports[0]["ok"], false);
    EXPECT_EQ(reports[0]["warnings"], Json::array({"NO_PLUGIN_FOUND"}));
    EXPECT_EQ(reports[1]["id"], "formatter");
    EXPECT_EQ(reports[1]["unsupported"], Json::array({"hooks"}));
    auto log = f.activity().front();
    EXPECT_EQ(log.message, "Imported 3/4 items from Claude Code");
    EXPECT_EQ(log.level, "warning");
    EXPECT_EQ(log.details, "plugin broken: NO_PLUGIN_FOUND\nplugin formatter: ok\nplugin lint: ok\nskill my-tool: ok");

    auto fmt = ext::read_provenance(f.root / "plugins/formatter");
    EXPECT_EQ(fmt->origin, "claude");
    EXPECT_EQ(fmt->claude_key, std::optional<std::string>("fmt@acme"));
    EXPECT_EQ(fmt->marketplace, std::optional<std::string>("acme"));
    EXPECT_EQ(fmt->plugin, std::optional<std::string>("fmt"));
    EXPECT_EQ(fmt->sha, "abc");
    EXPECT_EQ(fmt->version, "0.9");
    EXPECT_FALSE(f.state_of("plugin", "formatter").enabled);
    auto lint = ext::read_provenance(f.root / "plugins/lint");
    EXPECT_FALSE(lint->marketplace);
    EXPECT_FALSE(lint->plugin);
    EXPECT_TRUE(f.state_of("plugin", "lint").enabled);
    // Nothing of the Claude home was written.
    EXPECT_FALSE(fs::exists(c.home / "plugins/cache/fmt/.thb-source.json"));
}
