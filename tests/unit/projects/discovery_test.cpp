#include "projects/discovery.hpp"

#include <gtest/gtest.h>

#include "registry_support.hpp"

using namespace th;
using namespace th::projects;
using th::test::FixtureTree;
using th::test::RegistryApp;

namespace {

std::vector<std::string> paths_of(const Json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["path"].get<std::string>());
    return out;
}

// A project folder at a/b/c/... of the given depth below the root.
std::string nested(int depth) {
    std::string rel;
    for (int i = 1; i <= depth; ++i) rel += "d" + std::to_string(i) + "/";
    return rel;
}

}  // namespace

TEST(Discovery, DepthLimit) {
    RegistryApp app;
    FixtureTree t{{nested(1) + "go.mod", ""}, {"x/" + nested(4) + "go.mod", ""}, {"y/" + nested(7) + "go.mod", ""},
                  {"z/" + nested(8) + "go.mod", ""}};
    const std::string root = t.str();
    const std::string at1 = root + "/d1", at5 = root + "/x/" + nested(4), at8 = root + "/y/" + nested(7);
    auto strip = [](std::string s) { return s.back() == '/' ? s.substr(0, s.size() - 1) : s; };
    struct Case {
        Json depth;
        std::vector<std::string> want;
    } cases[] = {
        {nullptr, {at1}},  // default 4: the folder at level 5 is too deep
        {0u, {at1}},
        {4u, {at1}},
        {5u, {at1, strip(at5)}},
        {20u, {at1, strip(at5), strip(at8)}},  // capped at 8: level 9 stays out of reach
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth.dump());
        Json args = Json::object();
        args["folders"] = Json::array({root});
        if (!c.depth.is_null()) args["depth"] = c.depth;
        EXPECT_EQ(paths_of(app.ok("projects_discover", args)), c.want);
    }
    EXPECT_EQ(app.err("projects_discover", {{"folders", {root}}, {"depth", -1}}),
              "invalid args `depth` for command `projects_discover`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(app.err("projects_discover", Json::object()),
              "invalid args `folders` for command `projects_discover`: command projects_discover missing required key folders");
}

TEST(Discovery, WhatTheWalkEntersAndReports) {
    RegistryApp app;
    FixtureTree t{
        {"repo/package.json", R"({"dependencies":{"react":"1"}})"},
        {"repo/packages/ui/package.json", "{}"},  // nested package: not listed
        {"Beta/go.mod", ""},
        {"alpha/Cargo.toml", ""},
        {"dockeronly/Dockerfile", ""},  // not a project: the walk goes on below it
        {"dockeronly/svc/requirements.txt", "flask"},
        {".config/app/go.mod", ""},
        {"node_modules/lib/package.json", "{}"},
        {"Pods/x/package.json", "{}"},
        {"Node_Modules/real/go.mod", ""},
        {"outside/linked/go.mod", ""},
    };
    t.link("zlink", t / "outside");  // a linked folder below a chosen one is never entered
    const std::string r = t.str();

    Json items = app.ok("projects_discover", {{"folders", {r}}});
    EXPECT_EQ(paths_of(items), (std::vector<std::string>{r + "/Beta", r + "/Node_Modules/real", r + "/alpha",
                                                          r + "/dockeronly/svc", r + "/outside/linked", r + "/repo"}));
    const Json& repo = items[5];
    EXPECT_EQ(repo.dump(), Json({{"name", "repo"}, {"path", r + "/repo"}, {"stacks", {"node", "react"}}, {"platform", "web"},
                                 {"markers", {"package.json"}}, {"alreadyAdded", false}})
                               .dump());

    // A chosen folder that is itself a link is walked; a chosen project folder gives itself only; the
    // same project reached twice, also through that link, is listed once; chosen paths that are no
    // folders are skipped.
    items = app.ok("projects_discover",
                   {{"folders", {r + "/zlink", r + "/repo", r + "/repo", r + "/nothing", r + "/Beta/go.mod", r + "/"}}});
    EXPECT_EQ(paths_of(items), (std::vector<std::string>{r + "/zlink/linked", r + "/repo", r + "/Beta",
                                                          r + "/Node_Modules/real", r + "/alpha", r + "/dockeronly/svc"}));

    EXPECT_EQ(app.ok("projects_discover", {{"folders", Json::array()}}), Json::array());
    EXPECT_EQ(app.ok("projects_discover", {{"folders", {r + "/nothing"}}}), Json::array());
}

TEST(Discovery, AlreadyAddedComparesFolders) {
    RegistryApp app;
    FixtureTree t{{"App/go.mod", ""}, {"cli/go.mod", ""}, {"lib/go.mod", ""}, {"web/index.html", ""}};
    t.link("lib-link", t / "lib");
    app.ok("project_add_folder", {{"path", t.str() + "/App"}});
    app.ok("project_add_folder", {{"path", t.str() + "/lib-link"}});
    // A stored path differing by a trailing separator names the same folder; one differing in letter
    // case names another.
    app.exec_sql("INSERT INTO projects (id,name,path,created_at,updated_at) VALUES ('x','web','" + t.str() +
                 "/WEB','t','t'), ('y','cli','" + t.str() + "/cli/','t','t')");
    Json items = app.ok("projects_discover", {{"folders", {t.str()}}});
    ASSERT_EQ(paths_of(items), (std::vector<std::string>{t.str() + "/App", t.str() + "/cli", t.str() + "/lib", t.str() + "/web"}));
    std::vector<bool> added;
    for (const auto& i : items) added.push_back(i["alreadyAdded"].get<bool>());
    EXPECT_EQ(added, (std::vector<bool>{true, true, true, false}));
}

// The chosen folders: each path that cannot name a folder of this machine refuses the whole search
// (a NUL would have the walk search the folder above), and every spelling of one folder lists its
// projects once.
TEST(Discovery, ChosenFoldersAreFullPathsAndEachFolderIsListedOnce) {
    RegistryApp app;
    FixtureTree t{{"tree/a/go.mod", ""}, {"tree/b/Cargo.toml", ""}, {"other/c/go.mod", ""}};
    t.link("tree-link", t / "tree");
    const std::string d = t.str();
    struct Case {
        std::vector<std::string> folders;
        std::string want;  // the error, or the paths found joined by " "
    } cases[] = {
        {{d + std::string("/tree\0x", 7)}, "ACCESS_DENIED::invalid path"},
        {{d + "/other", d + std::string("/tree\0", 6)}, "ACCESS_DENIED::invalid path"},
        {{"tree"}, "PATH_NOT_ABSOLUTE::tree"},
        {{d + "/other", "./tree"}, "PATH_NOT_ABSOLUTE::./tree"},
        {{""}, "PATH_NOT_ABSOLUTE"},
        {{d + "/tree", d + "/tree/", d + "/tree/../tree", d + "/tree-link", d + "/./tree/a"}, d + "/tree/a " + d + "/tree/b"},
        {{d + "/tree-link", d + "/tree"}, d + "/tree-link/a " + d + "/tree-link/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto [good, answer] = app.call("projects_discover", {{"folders", c.folders}});
        std::string got;
        if (!good) got = answer.get<std::string>();
        for (const auto& p : good ? paths_of(answer) : std::vector<std::string>{}) got += (got.empty() ? "" : " ") + p;
        EXPECT_EQ(got, c.want);
    }
}

TEST(Discovery, DisplayName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/home/u/dev/app", "app"}, {"/home/u/dev/app/", "app"}, {"/home/u/app/.", "app"}, {"/", "/"},
        {"/home/u/..", "/home/u/.."}, {"rel", "rel"}, {"", ""}, {"/home/\xff", "\xef\xbf\xbd"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(folder_display_name(path), name) << path;
}

TEST(Discovery, UnreadableFolderIsSkipped) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    RegistryApp app;
    FixtureTree t{{"locked/inner/go.mod", ""}, {"open/go.mod", ""}};
    std::filesystem::permissions(t / "locked", std::filesystem::perms::none);
    EXPECT_EQ(paths_of(app.ok("projects_discover", {{"folders", {t.str()}}})),
              std::vector<std::string>{t.str() + "/open"});
}
