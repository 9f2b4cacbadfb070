// Which folder is a project's deployed copy: the normalisers, the judging and combining of candidates
// and evidence, the statuses, and what is stored.
#include <gtest/gtest.h>

#include "../core/core_fixtures.hpp"
#include "deploy/services.hpp"

using namespace th;
using deploy::EvidenceRoot;
using deploy::LocalHints;
using deploy::RemoteCandidate;
using deploy::RemoteEvidence;
using Strings = std::vector<std::string>;

// normalize_name keeps what follows the last slash, lower-cases it and drops separators, so
// "@acme/Web-App" and "webapp" meet as one key. A text that ends in a slash, such as "x/", leaves
// an empty key.
TEST(Location, Normalisers) {
    for (auto [in, want] : std::initializer_list<std::pair<const char*, const char*>>{
             {"@acme/Web-App", "webapp"}, {"Shop_API", "shopapi"}, {"/var/www/My Site", "mysite"}, {"x/", ""}})
        EXPECT_EQ(deploy::normalize_name(in), want) << in;
    // Scheme, user, port, letter case, outer spaces, trailing slashes and even a doubled .git fall
    // away, and the colon of the short form becomes a slash. Two remotes can then be compared as
    // plain strings.
    for (const char* url : {"user@host:Owner/App.git", "https://host/owner/app/", "ssh://user@host:2222/owner/app.git",
                            "git+ssh://host/owner/app.git", " HTTP://host/owner/app.git.git// "})
        EXPECT_EQ(deploy::normalize_git_url(url), "host/owner/app") << url;
    // Without a scheme the colon divides host from path, so 2222 is kept as a path part and not
    // dropped as a port.
    EXPECT_EQ(deploy::normalize_git_url("host:2222"), "host/2222");

    // The name is lower-cased, its space becomes a dash and the closing "!" leaves no dash behind.
    // The base's trailing slash is not doubled.
    EXPECT_EQ(deploy::default_remote_path("/srv/", "My Shop!"), "/srv/my-shop");
    EXPECT_EQ(deploy::default_remote_path("", "Café.api_2"), "/var/www/caf-.api_2");
    // A base that is not absolute is replaced by /var/www, not joined.
    EXPECT_EQ(deploy::default_remote_path("relative", "x"), "/var/www/x");
}

namespace {

// The rows below fill this struct by position, so a field added or moved here means changing each
// row with it.
struct Case {
    const char* what;
    // project
    std::optional<std::string> server_id;
    std::string remote_path;
    // hints and server
    std::optional<std::string> git;
    Strings names;
    std::vector<RemoteCandidate> candidates;
    std::vector<EvidenceRoot> roots;
    Strings units;
    // Given by hand and not worked out from roots and units. With hinted roots alone, strength 2
    // scores 75 and 3 scores 90; with units alone, 1 scores 60 and 2 scores 85.
    std::uint8_t strength;
    // Three answers: empty when there is none, true confirms the pinned folder, false lets a
    // candidate found elsewhere or a unit decide instead.
    std::optional<bool> exists;
    // expected
    std::string path;
    int score;
    std::string reason, status;
    Strings alternatives;
};

// The defaults let a row name just the facts that its match depends on.
RemoteCandidate cand(std::string dir, Strings names = {}, std::optional<std::string> git = {}, bool running = false) {
    return {std::move(dir), std::move(names), std::move(git), running};
}

}  // namespace

TEST(Location, ScoringAndStatus) {
    const std::string S = "srv-1";
    // The rows fix the scale: git 100, name 80, folder 60. A running process adds 5 to a folder
    // match but nothing to git, and evidence of strength 2 lifts a name from 80 to 90 whether or
    // not its root agrees. What loses is listed in alternatives.
    const Case cases[] = {
        {"git match, no running bonus, unpinned gets applied", {}, "", "https://host/acme/shop", {},
         {cand("/srv/shop", {}, "user@host:Acme/Shop.git", true)}, {}, {}, 0, {},
         "/srv/shop", 100, "git", "applied", {}},
        {"single-letter names never match; scoped names do", {}, "", {}, {"x", "shop"},
         {cand("/srv/a", {"x"}), cand("/srv/b", {"@acme/shop"})}, {}, {}, 0, {}, "/srv/b", 80, "name", "suggested", {}},
        {"running folder match", {}, "", {}, {}, {cand("/srv/shop", {}, {}, true)}, {}, {}, 0, {},
         "/srv/shop", 65, "folder", "suggested", {}},
        {"fewest slashes first, inside folders skipped", {}, "", {}, {"shop"},
         {cand("/srv/shop", {"shop"}), cand("/srv/shop/api", {"shop"}), cand("/var/www/shop", {"shop"})}, {}, {}, 0, {},
         "/srv/shop", 80, "name", "suggested", {"/var/www/shop"}},
        {"name agrees with the evidence root", {}, "", {}, {"shop"}, {cand("/srv/shop", {"shop"})}, {{"/srv/shop", 2}}, {},
         2, {}, "/srv/shop", 90, "name", "suggested", {}},
        {"name with another evidence root", {}, "", {}, {"shop"}, {cand("/srv/shop", {"shop"})}, {{"/opt/shop", 2}}, {}, 2,
         {}, "/srv/shop", 90, "name", "suggested", {"/opt/shop"}},
        {"folder loses to a hinted root", {}, "", {}, {}, {cand("/srv/shop")}, {{"/opt/shop", 2}}, {}, 2, {},
         "/opt/shop", 75, "hints", "suggested", {"/srv/shop"}},
        {"hinted roots only: heaviest, then shortest, then later", {}, "", {}, {}, {},
         {{"/srv/a/long", 3}, {"/srv/bb", 3}, {"/srv/cc", 3}, {"/srv/z", 2}}, {}, 3, {},
         "/srv/cc", 90, "hints", "suggested", {"/srv/a/long", "/srv/bb", "/srv/z"}},
        {"pinned here and the folder exists", S, "/srv/shop", {}, {"shop"}, {cand("/opt/shop", {"shop"})}, {}, {}, 0, true,
         "/srv/shop", 100, "pinned", "confirmed", {}},
        {"pinned folder missing, found elsewhere", S, "/srv/shop", {}, {"shop"}, {cand("/opt/shop", {"shop"})}, {}, {}, 0,
         false, "/opt/shop", 80, "name", "suggested", {}},
        {"pinned folder missing, nothing found", S, "/srv/shop", {}, {}, {}, {}, {}, 0, false,
         "/srv/shop", 0, "pinned", "missing", {}},
        {"pinned folder missing, a unit proves it", S, "/srv/shop", {}, {}, {}, {}, {"shop.service"}, 1, false,
         "/srv/shop", 0, "service", "deployed", {}},
        {"pinned without a path: a lone folder match is applied", S, "", {}, {}, {cand("/srv/shop")}, {}, {}, 0, {},
         "/srv/shop", 60, "folder", "applied", {}},
        {"pinned without a path, a hinted unit", S, "", {}, {}, {}, {}, {"shop.service"}, 2, {}, "", 85, "service",
         "deployed", {}},
        {"pinned without a path, a unit by name", S, "", {}, {}, {}, {}, {"shop.service"}, 1, {}, "", 60, "service",
         "deployed", {}},
        {"pinned elsewhere: only suggested", std::string("other"), "", "https://host/acme/shop", {},
         {cand("/srv/shop", {}, "https://host/acme/shop")}, {}, {}, 0, {}, "/srv/shop", 100, "git", "suggested", {}},
        {"pinned here, nothing at all", S, "", {}, {}, {}, {}, {}, 0, {}, "/srv/my-shop", 0, "default", "not_found", {}},
        {"unpinned, nothing at all", {}, "", {}, {}, {}, {}, {}, 0, {}, "", 0, "", "", {}},
    };
    // The rows pinned to S are pinned to this server; the one with "other" is not, which turns a
    // git match from applied into suggested. default_path and the project's name together give the
    // "/srv/my-shop" of the row with nothing found.
    Server server;
    server.id = S;
    server.default_path = "/srv/";
    for (const auto& c : cases) {
        projects::Project p;
        p.id = "p1";
        p.name = "My Shop";
        p.server_id = c.server_id;
        p.remote_path = c.remote_path;
        LocalHints h;
        h.git_url = c.git;
        h.names = c.names;
        // Shared by each row, so a candidate whose folder is called shop matches at 60 even
        // without names. The row about single-letter names uses /srv/a and /srv/b to keep this out
        // of play.
        h.folder = "shop";
        RemoteEvidence ev;
        ev.roots = c.roots;
        ev.units = c.units;
        ev.strength = c.strength;
        auto m = deploy::score_project_location(p, h, ev, c.candidates, server, c.exists);
        EXPECT_EQ(m.remote_path, c.path) << c.what;
        EXPECT_EQ(m.score, c.score) << c.what;
        EXPECT_EQ(m.reason, c.reason) << c.what;
        EXPECT_EQ(m.status, c.status) << c.what;
        EXPECT_EQ(m.alternatives, c.alternatives) << c.what;
        // The units are handed on as they came, also when something else decides the path.
        EXPECT_EQ(m.services, c.units) << c.what;
    }
}

TEST(Location, StoringPinsAppliedAndKeepsExtraOfPinned) {
    test::StateFixture fx;
    auto& st = *fx.st;
    {
        // The block ends the lock's life before the project lambda below asks for the lock again.
        auto db = st.db.lock();
        db->exec("INSERT INTO servers (id,name,host,username,created_at) VALUES ('s1','one','h','u','x'),('s2','two','h','u','x')");
        // Neither project names a server, so a server_id read back later can only come from the
        // store call.
        db->exec("INSERT INTO projects (id,name,path,created_at,updated_at) VALUES ('p1','a','/tmp/a','x','x'),"
                 "('p2','b','/tmp/b','x','x')");
    }
    // Reads the row afresh on each call, so the checks see what was stored and not what is still
    // in memory.
    auto project = [&](const std::string& id) {
        auto db = st.db.lock();
        return projects::get_project(*db, id);
    };
    deploy::RemoteMatch m;
    m.project_id = "p1";
    m.remote_path = "/srv/a";
    m.status = "applied";
    m.extra = {"/etc/nginx/conf.d/a.conf"};
    // The match is changed in place: m left pinned_server_id unset, and the call fills it with s1
    // because the status is "applied".
    deploy::store_remote_match(st, "s1", project("p1"), m);
    EXPECT_EQ(m.pinned_server_id, "s1");
    auto p1 = project("p1");
    EXPECT_EQ(p1.server_id, "s1");
    EXPECT_EQ(p1.remote_path, "/srv/a");
    EXPECT_EQ(p1.remote_extra, Strings{"/etc/nginx/conf.d/a.conf"});

    // A suggestion for a project pinned to another server writes nothing.
    deploy::RemoteMatch other;
    other.status = "suggested";
    // The pin to s2 stands in the match alone, as p2's row has no server. The extra "/x" is there
    // to show up in the row if anything were written.
    other.pinned_server_id = "s2";
    other.extra = {"/x"};
    deploy::store_remote_match(st, "s1", project("p2"), other);
    auto p2 = project("p2");
    EXPECT_FALSE(p2.server_id);
    EXPECT_TRUE(p2.remote_extra.empty());
}
