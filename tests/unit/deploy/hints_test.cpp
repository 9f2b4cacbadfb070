/*
 * Checks how a local project folder is turned into link hints: a git remote URL, manifest names,
 * identity tokens, and weighted maps of paths, units and containers. Tests lay out files in a
 * FixtureTree, point a ProjectRef at a folder in it, and compare the hints with exact values,
 * weights included. Most go through a helper that gives each read a new cache, so no result
 * carries over. The missing-folder and cache-age tests call read_local_hints themselves, the
 * latter keeping one cache across calls and moving its clock by hand.
 */
#include "deploy/hints.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/fixture_tree.hpp"

using namespace th;
using deploy::LinkHintCache;
using deploy::LocalHints;
using deploy::ProjectRef;
using deploy::WeightMap;
using Strings = std::vector<std::string>;

namespace {

LocalHints hints_of(const ProjectRef& p, std::vector<ProjectRef> others = {}) {
    LinkHintCache cache;
    // The project under test goes first because front() below picks the hints by position. The
    // others still matter, as their names can take paths away from it.
    others.insert(others.begin(), p);
    return deploy::read_local_hints(cache, others).front();
}

// The id comes from the folder name alone, so "web" in two trees gives the same id. That works
// here because hints_of never shares a cache between calls.
ProjectRef project(const test::FixtureTree& t, const std::string& folder, const std::string& name) {
    return {"id-" + folder, name, (t.path() / folder).string()};
}

}  // namespace

// The origin remote wins even when upstream is listed first, and without an origin another
// remote's url is used. The key must match exactly, so urlx, urls and pushurl yield nothing, while
// blanks around the key and the equals sign are fine.
TEST(LocalHints, GitRemoteUrlFromConfigText) {
    struct Case {
        const char* config;
        std::optional<std::string> url;
    } cases[] = {
        {"[remote \"upstream\"]\n\turl = git@up:x/y.git\n[remote \"origin\"]\n\turl = https://o/x.git\n",
         "https://o/x.git"},
        {"[core]\n\tbare = false\n[remote \"upstream\"]\n  url=ssh://up/z\n", "ssh://up/z"},
        {"[remote \"origin\"]\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n\turl\t= a:b\n", "a:b"},
        {"[core]\n\turlx = no\n\turls = no\n", std::nullopt},
        {"[remote \"origin\"]\n\tpushurl = p\n", std::nullopt},
    };
    for (const auto& c : cases) {
        test::FixtureTree t{{"p/.git/config", c.config}};
        EXPECT_EQ(hints_of(project(t, "p", "p")).git_url, c.url) << c.config;
    }
    // A .git that is a link is not followed out of the project.
    test::FixtureTree outside{{"config", "[remote \"origin\"]\nurl = leaked\n"}};
    test::FixtureTree t{{"p/", ""}};
    t.link("p/.git", outside.path());
    // The linked folder holds a config with an origin url, so following the link would show up
    // here as "leaked".
    EXPECT_FALSE(hints_of(project(t, "p", "p")).git_url);
}

TEST(LocalHints, ManifestNamesAndIdentityTokens) {
    {
        test::FixtureTree t{{"api/package.json", R"({"name": 42})"},
                            {"api/composer.json", R"({"name": "@scope/web-app"})"},
                            {"api/go.mod", "// generated\nmodule example.com/api-server\n"}};
        auto h = hints_of(project(t, "api", "API"));
        // A numeric name in package.json is passed over and does not stop composer.json from being
        // used.
        EXPECT_EQ(h.names, Strings{"@scope/web-app"});
        EXPECT_EQ(h.folder, "api");
        // The token comes from the last segment of the scoped name: "@scope/web-app" gives
        // "web-app", then "webapp".
        EXPECT_EQ(h.tokens, Strings{"webapp"});  // "api" is too short, the go.mod comment hides the module
    }
    {
        test::FixtureTree t{{"p/package.json", R"({"name": "shop-front"})"},
                            {"p/composer.json", R"({"name": "shop-front"})"},
                            {"p/Cargo.toml", "[package]\nnames = \"no\"\nname = \"\"\n name = 'shop_core'\n"},
                            {"p/pyproject.toml", "name = \"shop-front\"\n"},
                            {"p/go.mod", "module example.com/tools/shop-cli\n"}};
        auto h = hints_of(project(t, "p", "My Shop"));
        // Five manifests give four names, so shop-front appears twice rather than three times:
        // this list may hold repeats. In Cargo.toml the key "names" and the empty name are
        // skipped, and the single-quoted one counts.
        EXPECT_EQ(h.names, (Strings{"shop-front", "shop_core", "shop-front", "example.com/tools/shop-cli"}));
        // Tokens are sorted and free of repeats. "My Shop" becomes "myshop", and the one-letter
        // folder "p" adds none.
        EXPECT_EQ(h.tokens, (Strings{"myshop", "shopcli", "shopcore", "shopfront"}));
        EXPECT_FALSE(h.git_url);
    }
    {
        // Broken or non-UTF-8 manifests contribute nothing.
        test::FixtureTree t{{"p/package.json", "{\"name\": \"x\""}, {"p/pubspec.yaml", "name: \xff\xfe\n"}};
        EXPECT_TRUE(hints_of(project(t, "p", "p")).names.empty());
    }
}

TEST(LocalHints, UnitFileDeclaresItsUnitAndPath) {
    test::FixtureTree t{{"myapp/deploy/myapp.service",
                         "[Service]\nExecStart=/opt/myapp/bin/server --port 8080\nAfter=network.target nginx.service\n"}};
    auto h = hints_of(project(t, "myapp", "MyApp"));
    // The unit comes from the file's own name. The nginx.service named inside the file is left out
    // as a system unit.
    EXPECT_EQ(h.units, (WeightMap{{"myapp.service", 4}}));
    EXPECT_EQ(h.paths, (WeightMap{{"/opt/myapp/bin/server", 3}}));
}

TEST(LocalHints, WeakPathOnlyInDeployFilesAndNotAnotherProjects) {
    test::FixtureTree t{{"web/scripts/run.sh", "#!/bin/sh\ncd /srv/shop\n"},
                        {"web/README.md", "cd /srv/shop\n"},
                        {"other/", ""}};
    auto alone = hints_of(project(t, "web", "Website"));
    // The path holds neither "web" nor "website", so it weighs 2 instead of the 3 given to paths
    // that mention a project token.
    EXPECT_EQ(alone.paths, (WeightMap{{"/srv/shop", 2}}));

    test::FixtureTree readme_only{{"web/README.md", "cd /srv/shop\n"}};
    EXPECT_TRUE(hints_of(project(readme_only, "web", "Website")).paths.empty());

    // The second project's name yields the token "shop", which /srv/shop mentions, so the path is
    // no longer credited to Website.
    auto with_shop = hints_of(project(t, "web", "Website"), {project(t, "other", "Shop")});
    EXPECT_TRUE(with_shop.paths.empty());
}

TEST(LocalHints, SystemPathsAndUnitsAreDropped) {
    test::FixtureTree t{{"myapp/ops/notes.md",
                         "see /etc/nginx/nginx.conf and /etc/sysctl.d/99.conf, /etc/sysctl/x, /etc/systemd/system/a\n"
                         "link /etc/nginx/sites-available/myapp.conf.\n"
                         "https://example.com/opt/thing and ./srv/local ~/srv/home $HOME/opt/x\n"
                         "/var/lib/docker/volumes/x /srv/a/../b /srv/ /opt//x /home/u/site/\n"
                         "nginx.service systemd-logind.service getty@tty1.service user-1000.service\n"
                         "ab.service .hidden.service a..b.service worker@2.service myapp-queue.service\n"}};
    auto h = hints_of(project(t, "myapp", "MyApp"));
    // The sentence's full stop and the trailing slash are trimmed. /home/u/site holds no project
    // token, yet counts because the notes lie in an ops folder.
    EXPECT_EQ(h.paths, (WeightMap{{"/etc/nginx/sites-available/myapp.conf", 3}, {"/home/u/site", 2}}));
    EXPECT_EQ(h.units, (WeightMap{{"myapp-queue.service", 3}, {"worker@2.service", 2}}));
    // Matching is case-sensitive, and names that are too short, such as ab.service, are also
    // reported as system units.
    for (auto [unit, system] : std::vector<std::pair<std::string, bool>>{
             {"nginx.service", true}, {"getty@tty3.service", true}, {"userapp.service", true},
             {"systemd-logind.service", true}, {"ab.service", true}, {"redis-server.service.service", true},
             {"shop.service", false}, {"Nginx.service", false}, {"myapp@1.service", false}})
        EXPECT_EQ(deploy::is_system_unit(unit), system) << unit;
    EXPECT_EQ(deploy::normalize_token("My-App_2"), "myapp2");
    EXPECT_TRUE(deploy::mentions_token("/srv/My-App/x", {"zzzz", "myapp"}));
}

TEST(LocalHints, ComposeNamesOutweighOtherMentions) {
    test::FixtureTree t{{"p/compose.yaml", "name: shop\nservices:\n  db:\n    container_name: 'shop_db'\n  name: nested\n"},
                        {"p/.env", "container_name: shop_db\ncontainer_name: \"cache\"\n"},
                        {"p/notes.txt", "name: not-compose\n"}};
    auto h = hints_of(project(t, "p", "p"));
    // shop_db is seen with weight 4 in the compose file and 2 in .env, and the result is 4, not 6:
    // the highest weight wins. The indented "name: nested" is ignored.
    EXPECT_EQ(h.containers, (WeightMap{{"cache", 2}, {"shop", 4}, {"shop_db", 4}}));
}

TEST(LocalHints, WalkIsBoundedAndStaysBeneathTheProject) {
    test::FixtureTree outside{{"run.sh", "cd /srv/myapp/outside\n"}, {"evil.service", ""}};
    std::vector<test::FixtureTree::Row> rows;
    for (int i = 0; i < 3000; ++i) rows.push_back({fmt::format("myapp/docs/f{:04}.md", i), fmt::format("/srv/myapp/f{}\n", i)});
    rows.push_back({"myapp/node_modules/x/deploy.sh", "/srv/myapp/dependency\n"});
    rows.push_back({"myapp/a/b/c/d/e/deploy.sh", "/srv/myapp/depth6\n"});
    // The script in e lies six levels below the project and may be read; this one lies seven below
    // and must not be.
    rows.push_back({"myapp/a/b/c/d/e/f/deploy.sh", "/srv/myapp/depth7\n"});
    // The padding takes the file past 256 KiB (262144 bytes), so even the path on its first line
    // must not appear.
    rows.push_back({"myapp/big.sh", "/srv/myapp/big\n" + std::string(262145, ' ')});
    test::FixtureTree t(rows);
    t.link("myapp/scripts", outside.path());
    // The link's name alone would be enough to declare a unit, which is why the test expects units
    // to be empty.
    t.link("myapp/evil.service", outside / "evil.service");
    auto h = hints_of(project(t, "myapp", "myapp"));
    std::size_t docs = 0;
    for (const auto& [p, w] : h.paths) {
        EXPECT_EQ(w, 3) << p;
        // The prefix leaves out depth6, so if that script was read, docs is 1499 and the sum below
        // is still 1500.
        if (p.starts_with("/srv/myapp/f")) ++docs;
    }
    EXPECT_TRUE(h.units.empty());
    EXPECT_FALSE(h.paths.contains("/srv/myapp/outside"));
    EXPECT_FALSE(h.paths.contains("/srv/myapp/dependency"));
    EXPECT_FALSE(h.paths.contains("/srv/myapp/depth7"));
    EXPECT_FALSE(h.paths.contains("/srv/myapp/big"));
    // 1500 files are read in all; the deeper folder may or may not come before the cut.
    EXPECT_EQ(docs + h.paths.contains("/srv/myapp/depth6"), 1500u);
}

TEST(LocalHints, MissingOrUnlistableFolderGivesEmptyHints) {
    test::FixtureTree t{{"file-not-folder", "/srv/shopfront/x\n"}};
    for (std::string path : {(t.path() / "missing").string(), (t.path() / "file-not-folder").string()}) {
        LinkHintCache cache;
        auto h = deploy::read_local_hints(cache, {{"1", "Shop Front", path}}).front();
        EXPECT_TRUE(h.names.empty());
        EXPECT_FALSE(h.git_url);
        EXPECT_TRUE(h.paths.empty() && h.units.empty() && h.containers.empty());
        EXPECT_EQ(h.folder, path.substr(path.rfind('/') + 1));
        // Both tokens come from the ProjectRef, not the disk: "missing" or "filenotfolder", plus
        // "shopfront".
        EXPECT_EQ(h.tokens.size(), 2u);  // the name's and the folder's
        EXPECT_NE(std::find(h.tokens.begin(), h.tokens.end(), "shopfront"), h.tokens.end());
    }
}

TEST(LocalHints, WalkResultsAreReusedFor299Seconds) {
    auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    auto now = t0;
    // The clock captures now by reference, so each later assignment to now moves the cache's time.
    LinkHintCache cache([&] { return now; });
    test::FixtureTree t{{"myapp/deploy.sh", "cd /srv/myapp/v1\n"}};
    std::vector<ProjectRef> ps{project(t, "myapp", "myapp")};
    EXPECT_EQ(deploy::read_local_hints(cache, ps)[0].paths, (WeightMap{{"/srv/myapp/v1", 3}}));

    t.file("myapp/deploy.sh", "cd /srv/myapp/v2\n");
    t.file("myapp/package.json", R"({"name":"renamed"})");
    // One millisecond short of 300 seconds, the first walk must still be served although deploy.sh
    // now says v2.
    now = t0 + std::chrono::milliseconds(299'999);
    auto cached = deploy::read_local_hints(cache, ps)[0];
    EXPECT_EQ(cached.paths, (WeightMap{{"/srv/myapp/v1", 3}}));
    EXPECT_EQ(cached.names, Strings{"renamed"});  // manifests are read on every call
    EXPECT_EQ(cached.tokens, Strings{"myapp"});   // the walk's tokens come with it

    // Another path of the same id is its own entry.
    EXPECT_EQ(deploy::read_local_hints(cache, {{ps[0].id, "myapp", ps[0].path + "/"}})[0].paths,
              (WeightMap{{"/srv/myapp/v2", 3}}));

    // At exactly 300 seconds the entry has expired, so the folder is walked again and the new
    // manifest name reaches the tokens.
    now = t0 + std::chrono::seconds(300);
    auto fresh = deploy::read_local_hints(cache, ps)[0];
    EXPECT_EQ(fresh.paths, (WeightMap{{"/srv/myapp/v2", 3}}));
    EXPECT_EQ(fresh.tokens, (Strings{"myapp", "renamed"}));
}
