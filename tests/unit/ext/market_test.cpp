// Marketplaces: the stored list, adding and removing, the catalogue rows and installs from them.
#include <gtest/gtest.h>

#include "../support/fixture_tree.hpp"
#include "core/settings.hpp"
#include "install_env.hpp"
#include "projects/git_run.hpp"

using namespace th;
using namespace th::testing;

namespace {

// Has to match the name spelled out inside the raw list in the first test, where a stored entry of
// this name takes the place of the built-in one.
const char* kDefault = "claude-plugins-official";

// Splices the text in as it is, so callers must pass a valid JSON array. The inner name "tools" is
// not what a marketplace gets listed under: the repository acme/market below wraps its rows with
// this same helper and is still addressed as "market", after the last part of its address.
std::string catalogue(const std::string& plugins) {
    return R"({"name":"tools","plugins":)" + plugins + "}";
}

// Writes the setting as raw text instead of going through save_marketplaces, so a test can store
// values that are malformed. The database guard ends with the function, before the caller goes on
// to load the list.
void set_list(InstallFixture& f, const std::string& raw) {
    auto db = f.state->db.lock();
    set_setting(db.conn(), "ext.marketplaces", raw);
}

}  // namespace

TEST(Marketplaces, TheStoredListAlwaysHoldsTheDefault) {
    InstallFixture f;
    // Without a refresh nothing is fetched, so a marketplace that has no copy on disk yet gives
    // neither rows nor errors.
    auto fresh = f.ok("market_list", {{"refresh", false}});
    EXPECT_EQ(fresh["markets"], Json::array({{{"name", kDefault}, {"url", ext::kDefaultMarketUrl}}}));
    EXPECT_EQ(fresh["plugins"], Json::array());
    EXPECT_EQ(fresh["errors"], Json::array());

    // A list without the default gets it put in front: one stored entry loads as two, with the
    // default first.
    set_list(f, R"([{"name":"a","url":"u"}])");
    auto names = ext::load_marketplaces(*f.state);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].name, kDefault);
    // A stored entry with the default's name counts as the default. It keeps its place and its own
    // address, and no second one is added.
    set_list(f, R"([{"name":"a","url":"u"},{"name":"claude-plugins-official","url":"mine"}])");
    names = ext::load_marketplaces(*f.state);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[1].url, "mine");
    // Text that does not parse, an object in place of the array, an address of the wrong type and
    // a missing address each discard the stored list as a whole. What loads is the default alone,
    // so the size is 1 and not 2.
    for (const char* bad : {"nope", R"({"name":"a"})", R"([{"name":"a","url":1}])", R"([{"name":"a"}])"}) {
        set_list(f, bad);
        EXPECT_EQ(ext::load_marketplaces(*f.state).size(), 1u) << bad;
    }
}

TEST(Marketplaces, AddingByShorthandOrAddressAndRefusals) {
    InstallFixture f;
    // Two addresses that end in the same name, so the second one added has to be given another.
    f.make_repo("github/acme/tools.git", {{".claude-plugin/marketplace.json", catalogue("[]")}});
    f.make_repo("ssh/other/tools.git", {{".claude-plugin/marketplace.json", catalogue("[]")}});

    // The blanks around the shorthand and its trailing slash are dropped before it is expanded to
    // a full address.
    auto added = f.ok("market_add", {{"source", " acme/tools/ "}});
    EXPECT_EQ(added, Json({{"name", "tools"}, {"url", "https://github.com/acme/tools.git"}}));
    EXPECT_TRUE(fs::exists(f.root / ".marketplaces/tools/.claude-plugin/marketplace.json"));
    EXPECT_EQ(f.ok("market_add", {{"source", "https://github.com/acme/tools.git"}}), added);  // already listed
    // Same last part but a different address: it is a new marketplace, and the taken name gets the
    // suffix -2. The activity list has its newest entry first, which is why front() is checked
    // next.
    EXPECT_EQ(f.ok("market_add", {{"source", "git@example.invalid:other/tools.git"}})["name"], "tools-2");
    EXPECT_EQ(f.activity().front().message, "Store added: tools-2");

    // Shorthand is exactly two parts: three parts, a name with a blank and a single word are each
    // refused.
    for (const char* bad : {"acme/tools/extra", "my tools", "tools"})
        EXPECT_EQ(f.err("market_add", {{"source", bad}}), "UNSUPPORTED_SOURCE") << bad;

    // A clone that fails must leave no trace: the error names the marketplace and the git step, no
    // folder stays behind and the list does not grow.
    std::string failed = f.err("market_add", {{"source", "https://github.com/acme/absent"}});
    EXPECT_EQ(failed.rfind("absent: git clone: ", 0), 0u) << failed;
    EXPECT_FALSE(fs::exists(f.root / ".marketplaces/absent"));
    auto list = ext::load_marketplaces(*f.state);
    // The default, tools and tools-2. The repeated add of the address already listed did not
    // create a fourth.
    EXPECT_EQ(list.size(), 3u);
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const auto& m) { return m.name == "absent"; }));

    // Removing the default is accepted, yet the next load puts it back at the front, so it cannot
    // be lost this way.
    EXPECT_EQ(f.ok("market_remove", {{"name", kDefault}}), Json());
    EXPECT_EQ(ext::load_marketplaces(*f.state).front().name, kDefault);
    // The name is also the name of a folder under .marketplaces, so it is checked as an id before
    // it is used; a leading dot is refused.
    EXPECT_EQ(f.err("market_remove", {{"name", ".hidden"}}), "ACCESS_DENIED::invalid extension id");
    f.ok("market_remove", {{"name", "tools"}});
    EXPECT_FALSE(fs::exists(f.root / ".marketplaces/tools"));
}

TEST(Marketplaces, CatalogueRowsInstallsAndUpdateMarks) {
    InstallFixture f;
    // A plugin repository with a "stable" branch only, for an entry whose ref is missing.
    f.make_repo("github/acme/remote-plugin.git", {{"plugin.json", R"({"name":"remote"})"}, {"x.txt", "1"}});
    // Each entry covers one case: a folder of the market with its own manifest, a folder without
    // one, a separate repository, a path that leaves the market, and an entry with no name. The
    // order matters, since the checks below pick rows by index.
    std::string entries = R"([
      {"name":"local-one","version":"1.0.0","source":"./plugins/one","author":{"name":"Ann"},
       "keywords":["a",1,"b"],"repository":"https://repo.example"},
      {"name":"bare-files","source":"./plugins/bare","description":"No manifest","mcpServers":null,"skills":["./s"]},
      {"name":"remote","source":{"source":"github","repo":"acme/remote-plugin","ref":"no-such-branch","sha":"s1"}},
      {"name":"escape","source":"../x"},
      {"description":"nameless"}
    ])";
    // The returned working copy is kept so that a later version can be committed to it and pushed.
    auto work = f.make_repo("github/acme/market.git", {{".claude-plugin/marketplace.json", catalogue(entries)},
                                                   {"plugins/one/plugin.json", R"({"name":"local-one"})"},
                                                   {"plugins/bare/README.md", "hi"}});
    f.ok("market_add", {{"source", "acme/market"}});

    auto list = f.ok("market_list", {{"refresh", false}});
    // Five entries give four rows: the nameless one is dropped, while "escape" is listed all the
    // same, because its path is only refused on install.
    ASSERT_EQ(list["plugins"].size(), 4u);
    const auto& row = list["plugins"][0];
    // The row is a reduced form of the entry: the author object becomes its name, the homepage is
    // taken from "repository", the keyword 1 is left out for not being text, and absent texts
    // become empty strings.
    EXPECT_EQ(row.dump(), Json({{"author", "Ann"}, {"category", ""}, {"description", ""},
                                {"homepage", "https://repo.example"}, {"installedId", nullptr},
                                {"installedVersion", nullptr}, {"keywords", {"a", "b"}}, {"marketplace", "market"},
                                {"name", "local-one"}, {"update", false}, {"version", "1.0.0"}})
                              .dump());

    auto one = f.ok("market_install", {{"marketplace", "market"}, {"name", "local-one"}});
    EXPECT_EQ(one[0]["id"], "local-one");
    EXPECT_EQ(f.activity().front().message, "Installed plugin local-one from market");
    auto p = ext::read_provenance(f.root / "plugins/local-one");
    EXPECT_EQ(p->origin, "marketplace");
    EXPECT_EQ(p->plugin, std::optional<std::string>("local-one"));
    // The version comes from the catalogue entry, as the plugin's own manifest states none. The
    // update mark further down relies on this record.
    EXPECT_EQ(p->version, "1.0.0");

    // No manifest in the copied files: one is written from the entry.
    f.ok("market_install", {{"marketplace", "market"}, {"name", "bare-files"}});
    // Keys of the entry that are null or only concern the catalogue, here mcpServers and source,
    // are not carried over, whereas a missing author or version is written as null.
    EXPECT_EQ(read_file(f.root / "plugins/bare-files/.claude-plugin/plugin.json"),
              "{\n  \"author\": null,\n  \"description\": \"No manifest\",\n  \"name\": \"bare-files\",\n"
              "  \"skills\": [\n    \"./s\"\n  ],\n  \"version\": null\n}");

    // The ref names no branch: the default branch is cloned instead.
    auto remote = f.ok("market_install", {{"marketplace", "market"}, {"name", "remote"}});
    EXPECT_EQ(remote[0]["id"], "remote");
    // The record holds the sha the entry states, not the commit that was cloned. After the refresh
    // this is compared with the entry's sha again, and s1 against s1 means no update.
    EXPECT_EQ(ext::read_provenance(f.root / "plugins/remote")->sha, "s1");

    std::string escape = f.err("market_install", {{"marketplace", "market"}, {"name", "escape"}});
    EXPECT_EQ(escape, "ACCESS_DENIED::path escapes root");
    EXPECT_EQ(f.err("market_install", {{"marketplace", "market"}, {"name", "absent"}}), "plugin not found in marketplace");
    // Holds after the successful installs and the refused ones alike: no staging folder is left
    // over.
    EXPECT_TRUE(f.staging_empty());

    // A new version in the catalogue marks the installed plugin after a refresh.
    f.commit(work, {{".claude-plugin/marketplace.json", catalogue(std::string(entries).replace(entries.find("1.0.0"), 5, "1.1.0"))},
                    {"plugins/one/extra.txt", "new"}});
    // The refresh fetches from the served repository, so the commit has no effect until it is
    // pushed.
    f.push(work, "github/acme/market.git");
    list = f.ok("market_list", {{"refresh", true}});
    ASSERT_EQ(list["errors"].size(), 1u) << list["errors"].dump();  // the default marketplace is not served here
    // The installed copy still records 1.0.0 while the catalogue now says 1.1.0 and the plugin's
    // folder has gained a file. A refresh only marks the row and does not touch what is installed.
    EXPECT_EQ(list["plugins"][0]["installedId"], "local-one");
    EXPECT_EQ(list["plugins"][0]["installedVersion"], "1.0.0");
    EXPECT_EQ(list["plugins"][0]["update"], true);
    EXPECT_EQ(list["plugins"][2]["update"], false);  // same sha

    // A same-named plugin from elsewhere shows as installed, never as updatable.
    test::FixtureTree other{{"p/plugin.json", R"({"name":"bare-files"})"}};
    f.ok("ext_install", {{"kind", "plugin"}, {"source", (other / "p").string()}});
    list = f.ok("market_list", {{"refresh", false}});
    EXPECT_EQ(list["plugins"][1]["installedId"], "bare-files");
    EXPECT_EQ(list["plugins"][1]["update"], false);
}

TEST(Marketplaces, HostileRepositoriesRunNothingNowOrOnLaterRefreshes) {
    InstallFixture f;
    // Every planted program would leave a file here, so an empty folder at the end shows that none
    // ran. It is created up front because the directory iterator used at the end throws on a
    // missing folder.
    fs::path marks = f.base / "marks";
    fs::create_directories(marks);
    // A program that leaves a marker named `mark`, then runs `tail`.
    auto script = [&](const fs::path& p, const std::string& mark, const std::string& tail = "") {
        // The execute permission matters: git skips a hook that is not executable, and the test
        // would then pass without proving anything.
        write_file(p, "#!/bin/sh\ntouch " + test::quote((marks / mark).string()) + "\n" + tail);
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    };
    // The file name doubles as the mark, so a leftover mark tells which program ran. A filter gets
    // "cat" as its tail and passes the content through unchanged; the file contents would look
    // right even if it ran, and only the mark would tell.
    auto program = [&](const std::string& name, const std::string& tail = "") {
        return script(f.base / "programs" / name, name, tail);
    };
    // Repositories that name a filter driver for every file, and a submodule whose address is an option.
    Files hostile = {{".gitattributes", "* filter=evil\n"},
                     {".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = -u./payload\n"},
                     {"payload", "#!/bin/sh\ntouch " + test::quote((marks / "payload").string()) + "\n"}};
    auto with = [&](Files files) {
        files.insert(hostile.begin(), hostile.end());
        return files;
    };
    // Mode 160000 records a submodule as a bare commit id. Forty ones name a commit that need not
    // exist, so no second repository is required. The entry has to be staged before the commit,
    // and the commit pushed before a clone can see it.
    auto add_submodule = [&](const fs::path& work, const std::string& rel) {
        test::git_in(work, "update-index --add --cacheinfo 160000," + std::string(40, '1') + ",sub");
        test::git_in(work, "commit -q -m sub");
        f.push(work, rel);
    };
    auto plug = f.make_repo("github/acme/plug.git", with({{"plugin.json", R"({"name":"plug"})"}}));
    add_submodule(plug, "github/acme/plug.git");
    // Taken after the submodule commit, so it is the commit a clone ends up on; the last install
    // is compared with it.
    const std::string plug_head = f.head(plug);
    std::string entries = R"([{"name":"plug","source":{"source":"github","repo":"acme/plug"}},
                              {"name":"one","source":"./plugins/one"}])";
    auto market = f.make_repo("github/acme/market.git", with({{".claude-plugin/marketplace.json", catalogue(entries)},
                                                               {"plugins/one/plugin.json", R"({"name":"one"})"}}));
    add_submodule(market, "github/acme/market.git");

    // The user's configuration holds hooks, a monitor, that filter driver (as a large-file extension
    // defines one for any repository to name) and submodule recursion.
    const std::string hooks = (f.base / "hooks").string();
    // Git runs these around checkouts, merges, ref updates, index writes and automatic
    // housekeeping, the kinds of step a clone or a refresh goes through.
    for (const char* h : {"post-checkout", "post-merge", "reference-transaction", "post-index-change", "pre-auto-gc"})
        script(fs::path(hooks) / h, std::string("hook-") + h);
    const fs::path user_config = f.base / "user-gitconfig";
    // Builds on the fixture's configuration instead of replacing it, and adds the settings that
    // make git start programs: hooks, the file monitor, smudge on checkout and clean on staging.
    write_file(user_config, read_file(f.gitconfig) + "[core]\n\thooksPath = " + hooks + "\n\tfsmonitor = " +
                                program("fsmonitor") + "\n[filter \"evil\"]\n\tsmudge = " + program("smudge", "cat\n") +
                                "\n\tclean = " + program("clean", "cat\n") + "\n[submodule]\n\trecurse = true\n");
    // The test's own commits and pushes run without it.
    auto user = [&](bool on) { ::setenv("GIT_CONFIG_GLOBAL", (on ? user_config : f.gitconfig).c_str(), 1); };
    user(true);

    f.ok("market_add", {{"source", "acme/market"}});
    fs::path kept = f.root / ".marketplaces/market";
    // Skipping the filters must not cost the content: the file is checked out as it was committed.
    EXPECT_EQ(read_file(kept / "plugins/one/plugin.json"), R"({"name":"one"})");
    // The copy kept on disk is planted with hooks, a monitor and a filter of its own.
    std::ofstream(kept / ".git/config", std::ios::app)
        << "[core]\n\thooksPath = " << hooks << "\n\tfsmonitor = " << program("kept-fsmonitor")
        << "\n[filter \"kept\"]\n\tsmudge = " << program("kept-smudge", "cat\n") << "\n";
    // This file takes precedence over .gitattributes in the tree, so the kept copy now names its
    // own filter for each path.
    write_file(kept / ".git/info/attributes", "* filter=kept\n");
    user(false);
    f.commit(market, {{"plugins/one/extra.txt", "new"}});
    f.push(market, "github/acme/market.git");
    user(true);
    EXPECT_EQ(f.ok("market_list", {{"refresh", true}})["errors"].size(), 1u);  // the default one is not served here
    // The refresh really brought in the new commit; without this check, a refresh that did nothing
    // would also leave no marks.
    EXPECT_EQ(read_file(kept / "plugins/one/extra.txt"), "new");
    EXPECT_EQ(read_file(kept / "plugins/one/plugin.json"), R"({"name":"one"})");

    // Three ways to install follow: a clone named by a catalogue entry, a copy out of the kept
    // marketplace folder, and a clone from an address given directly, which replaces the first.
    EXPECT_EQ(f.ok("market_install", {{"marketplace", "market"}, {"name", "plug"}})[0]["id"], "plug");
    EXPECT_EQ(read_file(f.root / "plugins/plug/plugin.json"), R"({"name":"plug"})");
    EXPECT_EQ(f.ok("market_install", {{"marketplace", "market"}, {"name", "one"}})[0]["id"], "one");
    EXPECT_EQ(f.ok("ext_install", {{"kind", "plugin"}, {"source", "https://github.com/acme/plug"}}), Json::array({"plug"}));
    // An install from a plain address has no catalogue entry to supply a sha, so the record holds
    // the commit that was cloned.
    EXPECT_EQ(ext::read_provenance(f.root / "plugins/plug")->sha, plug_head);

    // Names are collected instead of counted, so a failure prints which programs ran.
    std::vector<std::string> ran;
    for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename().string());
    EXPECT_EQ(ran, std::vector<std::string>{});
    EXPECT_TRUE(f.staging_empty());
}

// A user's git configuration may allow every transport (protocol.allow = always), ext:: included,
// which runs the command written in the address. A catalogue, a stored marketplace or a project's
// remote naming one runs nothing: such a source is refused before git starts, and every git run of
// the program allows only the transports it uses, whatever the configuration says.
TEST(Marketplaces, NoAddressMakesGitRunACommand) {
    InstallFixture f;
    const fs::path marks = f.base / "marks";
    fs::create_directories(marks);
    // In an ext:: address "% " stands for a blank inside one argument, so sh would get "touch
    // <mark>" as a single command. Each use has its own mark, which tells the paths apart.
    auto ext_address = [&](const std::string& mark) { return "ext::sh -c touch% " + (marks / mark).string(); };
    const fs::path permissive = f.base / "permissive-gitconfig";
    write_file(permissive, read_file(f.gitconfig) + "[protocol]\n\tallow = always\n[protocol \"ext\"]\n\tallow = always\n");

    // The entries differ in shape because the refusal must cover each: with the source type
    // stated, without it, with a ref, with the fd transport, and with a relative path in place of
    // an address.
    std::string entries = R"([{"name":"by-url","source":{"source":"url","url":")" + ext_address("catalogue") +
                          R"("}},{"name":"by-url-ref","source":{"url":")" + ext_address("catalogue-ref") +
                          R"(","ref":"main"}},{"name":"fd","source":{"url":"fd::3"}},{"name":"rel","source":{"url":"../x"}}])";
    f.make_repo("github/acme/market.git", {{".claude-plugin/marketplace.json", catalogue(entries)}});
    // Added before the permissive configuration is switched on; the market itself is ordinary and
    // only its entries are under test.
    f.ok("market_add", {{"source", "acme/market"}});

    ::setenv("GIT_CONFIG_GLOBAL", permissive.c_str(), 1);
    for (const char* name : {"by-url", "by-url-ref", "fd", "rel"})
        EXPECT_EQ(f.err("market_install", {{"marketplace", "market"}, {"name", name}}), "UNSUPPORTED_SOURCE") << name;
    EXPECT_TRUE(f.staging_empty());

    // A marketplace stored with such an address (an import reads them from another program's file).
    auto list = ext::load_marketplaces(*f.state);
    // Goes round market_add, which would check the address, so the refresh meets it straight from
    // the stored list.
    list.push_back({"evil", ext_address("stored")});
    ext::save_marketplaces(*f.state, list);
    // One bad marketplace does not fail the command; its error is reported under its name. The
    // text is searched because other marketplaces may report errors in the same array.
    Json refreshed = f.ok("market_list", {{"refresh", true}});
    EXPECT_NE(refreshed["errors"].dump().find("evil: UNSUPPORTED_SOURCE"), std::string::npos) << refreshed["errors"].dump();

    // The runners themselves, handed such an address, and a project whose remote is one.
    EXPECT_THROW(ext::run_git({"ls-remote", "--", ext_address("ext-runner")}, std::nullopt), AppError);
    fs::path repo = f.base / "work/project";
    fs::create_directories(repo);
    test::git_in(repo, "init -q -b main");
    // Adding the remote only stores the address in the project's configuration; nothing connects
    // until the fetch.
    test::git_in(repo, "remote add origin " + test::quote(ext_address("project-remote")));
    // The arguments say just "origin", so the address is not visible in them. Git itself has to
    // refuse it, by the transports it is allowed.
    auto out = projects::run_git_with({}, repo, {"fetch", "origin"}, std::chrono::seconds(30));
    // A run that ended without an exit code would pass this as well, so the next check pins the
    // failure to the refused transport.
    EXPECT_NE(out.code, std::optional<int>(0));
    EXPECT_NE(out.err.find("transport 'ext' not allowed"), std::string::npos) << out.err;

    std::vector<std::string> ran;
    for (const auto& e : fs::directory_iterator(marks)) ran.push_back(e.path().filename().string());
    EXPECT_EQ(ran, std::vector<std::string>{});
}
