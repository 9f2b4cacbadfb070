// The registry commands through the real dispatcher on a migrated database file.
#include <gtest/gtest.h>

#include "registry_support.hpp"
#include "../support/ordinary_user.hpp"

using namespace th;
using th::test::FixtureTree;
using th::test::RegistryApp;

namespace {

// Makes an item as a folder scan would offer it. Stacks, platform and markers are fixed, so the
// cases differ only in name and path.
Json item(const std::string& name, const std::string& path) {
    return {{"name", name}, {"path", path}, {"stacks", {"go"}}, {"platform", "backend"}, {"markers", {"go.mod"}},
            {"alreadyAdded", false}};
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the content.
std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p["name"].get<std::string>());
    return out;
}

// Compares the whole text of an entry, since messages and details are shown to the user. The
// category is the same for all registry commands tested here.
void expect_entry(const ActivityEntry& e, const char* level, const std::string& message, const std::string& details) {
    EXPECT_EQ(e.level, level);
    EXPECT_EQ(e.category, "projects");
    EXPECT_EQ(e.message, message);
    EXPECT_EQ(e.details, details);
}

}  // namespace

TEST(Registry, AddFolder) {
    RegistryApp app;
    // plain holds no marker file and svc holds a go.mod, which gives one folder with no known
    // stack and one that is recognised. afile is there to be refused as not a folder.
    FixtureTree t{{"Public/plain/readme.txt", "x"}, {"Public/svc/go.mod", ""}, {"afile", ""}};
    const std::string plain = t.str() + "/Public/plain";

    Json p = app.ok("project_add_folder", {{"path", plain}});
    // The keys are collected in the order they are sent, so a field that moves, appears or
    // disappears fails here.
    std::vector<std::string> keys;
    for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "stacks", "platform", "tags", "favorite", "color",
                                              "notes", "deploy", "createdAt", "updatedAt", "lastScanAt", "serverId",
                                              "remotePath", "remoteExtra", "category"}));
    // A UUID in text form has 32 hex digits and 4 hyphens, which makes 36 characters.
    EXPECT_EQ(p["id"].get<std::string>().size(), 36u);
    EXPECT_EQ(p["name"], "plain");
    EXPECT_EQ(p["path"], plain);
    EXPECT_EQ(p["stacks"], Json::array());
    EXPECT_EQ(p["platform"], "unknown");
    EXPECT_EQ(p["tags"], Json::array());
    EXPECT_EQ(p["favorite"], false);
    EXPECT_EQ(p["color"], "");
    EXPECT_EQ(p["notes"], "");
    EXPECT_TRUE(p["deploy"].is_null());
    // A new record carries one timestamp in both fields.
    EXPECT_EQ(p["createdAt"], p["updatedAt"]);
    EXPECT_TRUE(p["lastScanAt"].is_null());
    EXPECT_TRUE(p["serverId"].is_null());
    EXPECT_EQ(p["remotePath"], "");
    EXPECT_EQ(p["remoteExtra"], Json::array());
    // The category comes from the folder named Public in the path. The lower-case public further
    // down gives the same category.
    EXPECT_EQ(p["category"], "public");
    expect_entry(app.last_activity(), "success", "Project added: plain", plain);

    Json svc = app.ok("project_add_folder", {{"path", t.str() + "/Public/svc"}});
    EXPECT_EQ(svc["stacks"], Json({"go"}));
    EXPECT_EQ(svc["platform"], "backend");

    // A path differing only in letter case is another project (the folder need only exist).
    std::filesystem::create_directories(t / "public/plain");
    EXPECT_EQ(app.ok("project_add_folder", {{"path", t.str() + "/public/plain"}})["category"], "public");

    // Taken before the refusals, so the count afterwards shows that none of them left an activity
    // entry.
    const size_t logged = app.activity_count();
    EXPECT_EQ(app.err("project_add_folder", {{"path", plain}}), "ALREADY_EXISTS");
    EXPECT_EQ(app.err("project_add_folder", {{"path", t.str() + "/afile"}}), "NOT_A_FOLDER");
    EXPECT_EQ(app.err("project_add_folder", {{"path", t.str() + "/gone"}}), "NOT_A_FOLDER");
    // One folder written another way is the same project.
    for (const std::string& other : {plain + "/", plain + "//", t.str() + "/Public/./svc/../plain/"})
        EXPECT_EQ(app.err("project_add_folder", {{"path", other}}), "ALREADY_EXISTS") << other;
    EXPECT_EQ(app.activity_count(), logged);
    // The three are Public/plain, Public/svc and public/plain; the refused spellings added
    // nothing.
    EXPECT_EQ(app.ok("projects_list").size(), 3u);
    std::filesystem::create_directories(t / "Public/fresh");
    // The folder x does not exist, so the system itself could not walk this path. It is accepted
    // because the ".." is removed from the text before the disk is asked, and the cleaned path is
    // the one stored.
    EXPECT_EQ(app.ok("project_add_folder", {{"path", t.str() + "/Public/x/../fresh/"}})["path"], t.str() + "/Public/fresh");
}

TEST(Registry, AddDiscoveredItems) {
    RegistryApp app;
    FixtureTree t{{"a/go.mod", ""}, {"b/go.mod", ""}, {"c/go.mod", ""}};
    // b is registered beforehand so that the batch below meets a folder that is already known.
    app.ok("project_add_folder", {{"path", t.str() + "/b"}});

    // An empty batch is a success and is still logged, with a count of 0 and no names.
    EXPECT_EQ(app.ok("projects_add", {{"items", Json::array()}}), Json::array());
    expect_entry(app.last_activity(), "success", "0 project(s) added", "");

    // Items that cannot be added are skipped and do not fail the batch: gone does not exist, b is
    // already registered and a-again repeats the path of a. That leaves a and c, in the order they
    // were sent.
    Json items = {item("gone", t.str() + "/gone"), item("b", t.str() + "/b"), item("a", t.str() + "/a"),
                  item("a-again", t.str() + "/a"), item("c", t.str() + "/c")};
    items[2]["alreadyAdded"] = true;  // the flag sent back is not looked at
    Json added = app.ok("projects_add", {{"items", items}});
    EXPECT_EQ(names_of(added), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(added[0]["stacks"], Json({"go"}));
    EXPECT_EQ(added[0]["platform"], "backend");
    expect_entry(app.last_activity(), "success", "2 project(s) added", "a, c");

    // An item that lacks a field fails the whole call while the arguments are read, and the error
    // names the field, the argument and the command.
    Json bad = {item("d", t.str() + "/d")};
    bad[0].erase("markers");
    EXPECT_EQ(app.err("projects_add", {{"items", bad}}),
              "invalid args `items` for command `projects_add`: missing field `markers`");
}

// Each path that cannot name a folder of this machine, at each command that registers folders: the
// error it answers, and nothing stored or logged. A NUL would cut the path short at the system (an
// empty folder then "held" every marker), and a relative path would name a folder of whatever folder
// the program was started in.
TEST(Registry, PathsThatNameNoFolderOfThisMachineAreRefused) {
    RegistryApp app;
    // A trailing slash in the fixture makes an empty folder. p2 is the folder a path cut at its
    // NUL would land on, ok is the good item in each batch and locked loses its permissions below.
    FixtureTree t{{"p2/", ""}, {"ok/go.mod", ""}, {"locked/go.mod", ""}};
    const std::string d = t.str();
    const std::string locked_error = "ACCESS_DENIED::" + d + "/locked cannot be read: Permission denied";
    // The explicit length of 4 keeps the NUL in the string; built from the text alone it would be
    // just "/p2".
    const std::string nul = std::string("/p2\0", 4);
    struct Case {
        std::string path, want;
    } cases[] = {
        {d + nul, "ACCESS_DENIED::invalid path"},
        {d + nul + "x", "ACCESS_DENIED::invalid path"},
        {"proj", "PATH_NOT_ABSOLUTE::proj"},
        {"./proj", "PATH_NOT_ABSOLUTE::./proj"},
        {"-rf", "PATH_NOT_ABSOLUTE::-rf"},
        {"~/proj", "PATH_NOT_ABSOLUTE::~/proj"},
        {"", "PATH_NOT_ABSOLUTE"},
        {d + "/locked", locked_error},
    };
    const size_t logged = app.activity_count();
    namespace fs = std::filesystem;
    // Group and others get read and search rights on the tree and on ok, so that the ordinary user
    // can reach them and the good item has no permission trouble of its own.
    for (const fs::path& open : {t.path(), t / "ok"})
        fs::permissions(open, fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
    // Permission bits do not hold back root, so this denial shows only when the commands run as an
    // ordinary user.
    fs::permissions(t / "locked", fs::perms::none);
    {
        // The inner block limits the changed rights to these commands; the list and the log are
        // checked after it has ended.
        test::OrdinaryUser user;  // the commands run with an ordinary user's rights
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            EXPECT_EQ(app.err("project_add_folder", {{"path", c.path}}), c.want);
            // A batch holding one such path stores none of its items, not even those before it.
            EXPECT_EQ(app.err("projects_add", {{"items", {item("ok", d + "/ok"), item("bad", c.path)}}}), c.want);
        }
    }
    // The good item came first in each batch, so an empty list shows that no batch was stored
    // halfway.
    EXPECT_EQ(app.ok("projects_list"), Json::array());
    EXPECT_EQ(app.activity_count(), logged);
}

// A folder is one project whatever spelling or link names it. The stored path stays as given
// (normalised), and another spelling of a registered folder names the project that has it.
TEST(Registry, OneFolderOneProject) {
    RegistryApp app;
    FixtureTree t{{"tree/go.mod", ""}, {"new/go.mod", ""}};
    // One link points straight at the folder and the other goes through the first, so both must be
    // followed to the end to find the same place.
    t.link("link", t / "tree");
    t.link("link-to-link", t / "link");
    const std::string d = t.str();
    // The trailing slash is dropped from the stored path, which gives the later spellings a clean
    // text to match.
    EXPECT_EQ(app.ok("project_add_folder", {{"path", d + "/tree/"}})["path"], d + "/tree");
    // The two errors differ in how the match is found. link/../tree becomes the stored text once
    // ".." is removed, so the plain code is enough. link and link-to-link/ match only after the
    // links are resolved, and there the error adds the stored path, because the user typed a
    // different one.
    for (const std::string& other : {d + "/link", d + "/link-to-link/", d + "/link/../tree"})
        EXPECT_EQ(app.err("project_add_folder", {{"path", other}}),
                  other == d + "/link/../tree" ? "ALREADY_EXISTS" : "ALREADY_EXISTS::" + d + "/tree")
            << other;
    // l is the registered tree seen through its link, and n2 is the same folder as n with a slash
    // added. Only n is new, so duplicates within one batch are caught in the same way as those
    // already stored.
    Json added = app.ok("projects_add", {{"items", {item("l", d + "/link"), item("n", d + "/new"), item("n2", d + "/new/")}}});
    EXPECT_EQ(names_of(added), std::vector<std::string>{"n"});
    EXPECT_EQ(app.ok("projects_list").size(), 2u);
    // Registered through a link, the link's folder is the one the project names.
    FixtureTree u{{"real/go.mod", ""}};
    u.link("via", u / "real");
    // The link is kept in the stored path and not replaced by its target, yet the target is
    // refused afterwards as the same folder.
    EXPECT_EQ(app.ok("project_add_folder", {{"path", u.str() + "/via"}})["path"], u.str() + "/via");
    EXPECT_EQ(app.err("project_add_folder", {{"path", u.str() + "/real"}}), "ALREADY_EXISTS::" + u.str() + "/via");
}

TEST(Registry, ListOrder) {
    RegistryApp app;
    FixtureTree t{{"1/", ""}, {"2/", ""}, {"3/", ""}, {"4/", ""}};
    const char* names[] = {"beta", "alphabet", "zulu", "Alpha"};
    // New projects take their names from the folders 1 to 4, so the names to sort by are set with
    // an update. This sends back the whole record, as a save needs every field.
    for (int i = 0; i < 4; ++i) {
        Json p = app.ok("project_add_folder", {{"path", t.str() + "/" + std::to_string(i + 1)}});
        p["name"] = names[i];
        p["favorite"] = (std::string(names[i]) == "zulu");
        app.ok("project_update", {{"project", p}});
    }
    // zulu comes first as the only favourite, although it is last by name; the others follow in
    // order of name and not in the order they were added.
    EXPECT_EQ(names_of(app.ok("projects_list")), (std::vector<std::string>{"zulu", "Alpha", "alphabet", "beta"}));
}

// The server and remote path of a project are held twice, in its own fields and inside its deploy
// settings. The table fixes which of the two wins when a save brings them in different states.
TEST(Registry, UpdateKeepsPinAndDeployInStep) {
    RegistryApp app;
    FixtureTree t{{"Public/app/", ""}};
    const Json fresh = app.ok("project_add_folder", {{"path", t.str() + "/Public/app"}});
    // Gives only two of the deploy fields on purpose; the saved object is expected to come back
    // with all seven.
    auto deploy = [](const char* server, const char* path) {
        return Json{{"serverId", server}, {"remotePath", path}};
    };
    // A deploy that names a server overrides the record, so a null serverId becomes S. A deploy
    // with an empty server takes the record's S and /srv/f instead. Without a deploy the record's
    // own pin stays, and " /t " is stored as /t. Trimming touches the record's field alone: the
    // deploy keeps "  /srv/x " with its spaces.
    struct Case {
        const char* what;
        Json deploy, server_id, remote_path;
        Json want_server, want_remote, want_deploy_server, want_deploy_remote;
    } cases[] = {
        {"deploy names the server", deploy("S", "/srv/f"), nullptr, "", "S", "/srv/f", "S", "/srv/f"},
        {"pin copied into an empty deploy", deploy("", ""), "S", "/srv/f", "S", "/srv/f", "S", "/srv/f"},
        {"empty server id is stored as null", nullptr, "", "", nullptr, "", nullptr, nullptr},
        {"remote path trimmed in the column only", deploy("S", "  /srv/x "), nullptr, "", "S", "/srv/x", "S", "  /srv/x "},
        {"no deploy keeps the record's pin", nullptr, "T", " /t ", "T", "/t", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts again from the first record, so a pin sent back by an earlier save does
        // not leak into the next one.
        Json p = fresh;
        p["deploy"] = c.deploy;
        p["serverId"] = c.server_id;
        p["remotePath"] = c.remote_path;
        Json saved = app.ok("project_update", {{"project", p}});
        EXPECT_EQ(saved["serverId"], c.want_server);
        EXPECT_EQ(saved["remotePath"], c.want_remote);
        // Without deploy settings there are no inner fields to compare, and the saved value must
        // stay null and not become an empty object.
        if (c.deploy.is_null()) {
            EXPECT_TRUE(saved["deploy"].is_null());
        } else {
            EXPECT_EQ(saved["deploy"]["serverId"], c.want_deploy_server);
            EXPECT_EQ(saved["deploy"]["remotePath"], c.want_deploy_remote);
            EXPECT_EQ(saved["deploy"].size(), 7u);  // missing fields filled in
        }
    }

    // Fields a save never changes, and the ones it stores unvalidated.
    Json p = fresh;
    // All these changes go into one save, and the checks below sort them into fields that are kept
    // from the stored row and fields that are taken over.
    p["path"] = "/elsewhere";
    p["stacks"] = {"cobol"};
    p["createdAt"] = "2000-01-01T00:00:00+00:00";
    p["updatedAt"] = "2000-01-01T00:00:00+00:00";
    p["lastScanAt"] = "2000-01-01T00:00:00+00:00";
    p["remoteExtra"] = {"/x"};
    p["category"] = "tools";
    p["tags"] = {"a", "b"};
    p["name"] = "";
    Json saved = app.ok("project_update", {{"project", p}});
    EXPECT_EQ(saved["path"], fresh["path"]);
    EXPECT_EQ(saved["stacks"], fresh["stacks"]);
    EXPECT_EQ(saved["createdAt"], fresh["createdAt"]);
    // The save sets its own time, so the value sent by the caller must not come back.
    EXPECT_NE(saved["updatedAt"], p["updatedAt"]);
    EXPECT_TRUE(saved["lastScanAt"].is_null());
    EXPECT_EQ(saved["remoteExtra"], Json::array());
    EXPECT_EQ(saved["category"], "tools");  // never recomputed from the Public folder
    EXPECT_EQ(saved["tags"], Json({"a", "b"}));
    // The empty name is stored as it is, which leaves the message ending in a space.
    expect_entry(app.last_activity(), "info", "Project updated: ", "");

    const size_t logged = app.activity_count();
    Json ghost = fresh;
    // The record is complete and only its id is unknown, so the refusal comes from the lookup and
    // not from reading the arguments.
    ghost["id"] = "no-such-id";
    EXPECT_EQ(app.err("project_update", {{"project", ghost}}), "project not found");
    Json missing = fresh;
    missing.erase("notes");
    EXPECT_EQ(app.err("project_update", {{"project", missing}}),
              "invalid args `project` for command `project_update`: missing field `notes`");
    Json bad_deploy = fresh;
    // serverId is required as soon as a deploy is given, unlike the other fields, which are filled
    // in. Only this part of the message is compared.
    bad_deploy["deploy"] = {{"remotePath", "/x"}};
    EXPECT_NE(app.err("project_update", {{"project", bad_deploy}}).find("missing field `serverId`"), std::string::npos);
    // A path that a NUL would cut short is stored nowhere in the record.
    const std::string cut("/srv/app\0x", 10);
    // The check covers the record's own paths and those inside deploy. It includes path, although
    // a save ignores changes to it, and localSubdir, where the NUL is the last byte.
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"path", cut},
             {"remotePath", cut},
             {"deploy", {{"serverId", "S"}, {"remotePath", cut}}},
             {"deploy", {{"serverId", "S"}, {"remotePath", "/srv"}, {"localSubdir", std::string("dist\0", 5)}}}}) {
        Json rec = fresh;
        rec[key] = value;
        EXPECT_EQ(app.err("project_update", {{"project", rec}}), "ACCESS_DENIED::invalid path") << key;
    }
    EXPECT_EQ(app.activity_count(), logged);
}

TEST(Registry, Pin) {
    RegistryApp app;
    FixtureTree t{{"app/", ""}};
    Json p = app.ok("project_add_folder", {{"path", t.str() + "/app"}});
    const std::string id = p["id"];
    // The deploy has no server but does have a command list, so the pin has to fill in its two
    // fields without losing the rest.
    p["deploy"] = {{"serverId", ""}, {"remotePath", ""}, {"preLocal", {"make"}}};
    app.ok("project_update", {{"project", p}});

    // Spaces and the tab around the path are removed, and unlike a plain save the pin writes the
    // trimmed path into the deploy as well.
    Json saved = app.ok("project_pin", {{"projectId", id}, {"serverId", "S"}, {"remotePath", "  /srv/app \t"}});
    EXPECT_EQ(saved["serverId"], "S");
    EXPECT_EQ(saved["remotePath"], "/srv/app");
    EXPECT_EQ(saved["deploy"]["serverId"], "S");
    EXPECT_EQ(saved["deploy"]["remotePath"], "/srv/app");
    EXPECT_EQ(saved["deploy"]["preLocal"], Json({"make"}));
    expect_entry(app.last_activity(), "info", "Project app pinned to server (/srv/app)", "");

    // A server may be pinned before its path is known; an empty path is accepted and the log says
    // so.
    saved = app.ok("project_pin", {{"projectId", id}, {"serverId", "S"}, {"remotePath", ""}});
    EXPECT_EQ(saved["remotePath"], "");
    expect_entry(app.last_activity(), "info", "Project app pinned to server (path unknown)", "");

    // Null and empty text both mean unpin. The path sent along is dropped, and the deploy stays in
    // place with its two fields emptied and not set to null.
    for (Json server : {Json(nullptr), Json("")}) {
        saved = app.ok("project_pin", {{"projectId", id}, {"serverId", server}, {"remotePath", "/ignored"}});
        EXPECT_TRUE(saved["serverId"].is_null());
        EXPECT_EQ(saved["remotePath"], "");
        EXPECT_EQ(saved["deploy"]["serverId"], "");
        EXPECT_EQ(saved["deploy"]["remotePath"], "");
        expect_entry(app.last_activity(), "info", "Project app unpinned", "");
    }

    const size_t logged = app.activity_count();
    // No server is given, so this call would only unpin, yet the relative path is still refused:
    // the path is checked whatever the server is.
    EXPECT_EQ(app.err("project_pin", {{"projectId", id}, {"remotePath", "srv/app"}}), "REMOTE_PATH_ABSOLUTE");
    // The path is absolute but holds a line break, which gets an error of its own.
    EXPECT_EQ(app.err("project_pin", {{"projectId", id}, {"serverId", "S"}, {"remotePath", "/a\nb"}}),
              "invalid remote path");
    EXPECT_EQ(app.err("project_pin", {{"projectId", "nope"}, {"serverId", "S"}, {"remotePath", "/a"}}),
              "project not found");
    EXPECT_EQ(app.activity_count(), logged);
    // Leaving serverId out works like null, as long as the path is acceptable.
    EXPECT_EQ(app.ok("project_pin", {{"projectId", id}, {"remotePath", ""}})["serverId"], nullptr);
}

TEST(Registry, RemoveTakesScansOnlyAndLeavesTheFolder) {
    RegistryApp app;
    FixtureTree t{{"app/main.go", "package main"}, {"other/", ""}};
    const std::string id = app.ok("project_add_folder", {{"path", t.str() + "/app"}})["id"];
    const std::string keep = app.ok("project_add_folder", {{"path", t.str() + "/other"}})["id"];
    // The scan and the deploy are written straight into their tables, which gives the removal one
    // dependent row of each kind without running either feature.
    app.exec_sql("INSERT INTO scans (id,project_id,created_at,data) VALUES ('s1','" + id + "','t','{}')");
    app.exec_sql("INSERT INTO deploys (id,project_id,server_id,ts,status,summary,log) VALUES ('d1','" + id +
                 "','s','t','ok','','')");

    // An unknown id is passed over without an error, and the log counts the ids sent: 2 here,
    // although one project was removed.
    EXPECT_EQ(app.ok("projects_remove", {{"ids", {id, "no-such-id"}}}), nullptr);
    expect_entry(app.last_activity(), "warning", "2 project(s) removed from list (files untouched)", "");
    EXPECT_EQ(names_of(app.ok("projects_list")), std::vector<std::string>{"other"});
    // Taken after the last command and held to the end of the test. activity() and exec_sql() take
    // the same lock, so neither should be called below this line.
    auto db = app.st->db.lock();
    // Scans go with their project, while the deploy history outlives it.
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM scans").getInt(), 0);
    EXPECT_EQ(db->execAndGet("SELECT COUNT(*) FROM deploys").getInt(), 1);
    EXPECT_TRUE(std::filesystem::exists(t / "app/main.go"));
    (void)keep;
}

TEST(Registry, UnreadableColumnsReadAsEmpty) {
    RegistryApp app;
    FixtureTree t{{"app/", ""}};
    app.ok("project_add_folder", {{"path", t.str() + "/app"}});
    // Each column is unusable in its own way: deploy lacks its serverId, tags is not JSON, stacks
    // holds numbers in place of texts and remote_extra is an object in place of a list. Each falls
    // back alone, deploy to null and the lists to empty, and the project is still listed.
    app.exec_sql("UPDATE projects SET deploy='{\"remotePath\":\"/x\"}', tags='not json', stacks='[1,2]', "
                 "remote_extra='{}'");
    Json p = app.ok("projects_list")[0];
    EXPECT_TRUE(p["deploy"].is_null());
    EXPECT_EQ(p["tags"], Json::array());
    EXPECT_EQ(p["stacks"], Json::array());
    EXPECT_EQ(p["remoteExtra"], Json::array());

    // A NULL in a required text column makes the row unreadable: a database error, no partial list.
    app.exec_sql("CREATE TABLE tmp AS SELECT * FROM projects");
    // A table made with CREATE TABLE AS SELECT takes over the rows but not the constraints.
    // Rebuilding projects this way drops any NOT NULL rule, so that the next update can store a
    // NULL.
    app.exec_sql("DROP TABLE projects");
    app.exec_sql("CREATE TABLE projects AS SELECT * FROM tmp");
    app.exec_sql("UPDATE projects SET color=NULL");
    // Only the prefix is compared, since the rest of the text comes from the database layer.
    EXPECT_EQ(app.err("projects_list").rfind("DB: ", 0), 0u);
}
