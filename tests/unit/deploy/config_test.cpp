// Where a project deploys to, the remote path rules, the local deploy folder, and the planner's local
// walk and remote listing reader.
#include "deploy/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../support/error_of.hpp"
#include "../support/fixture_tree.hpp"
#include "../support/git_fixture.hpp"
#include "deploy/plan.hpp"

using namespace th;
using namespace th::deploy;

namespace {

// Saved deploy settings and the pinned server are separate arguments because either can supply the
// target. The path does not exist; tests that touch the disk replace it.
projects::Project project(std::optional<DeployConfig> deploy, std::optional<std::string> pin = std::nullopt,
                          std::string pinned_path = "") {
    projects::Project p;
    p.id = "p1";
    p.name = "demo";
    p.path = "/nowhere";
    p.deploy = std::move(deploy);
    p.server_id = std::move(pin);
    p.remote_path = std::move(pinned_path);
    return p;
}

// Turns the outcome into text, so one table can hold accepted and refused paths alike. The server
// is filled in to leave only the two paths open to refusal. Exceptions other than AppError pass
// through and fail the test.
std::string checked(const std::string& remote, const std::string& subdir = "") {
    DeployConfig c;
    c.server_id = "s";
    c.remote_path = remote;
    c.local_subdir = subdir;
    try {
        validate_deploy_config(c);
    } catch (const AppError& e) {
        return e.display();
    }
    return "no error";
}

// Keeps the container's own order, which the walk test compares with a list in byte order.
std::vector<std::string> keys(const LocalFiles& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
}

}  // namespace

TEST(DeployConfig, ResolvesFromSavedSettingsAndThePin) {
    DeployConfig saved;
    saved.remote_path = "/srv/app";
    saved.excludes = {"*.log"};
    saved.delete_extra = true;
    DeployConfig c = resolve_deploy_config(project(saved, "pinned", "/srv/pinned"));
    // The two sources are merged field by field: the saved settings name no server, so the pin
    // supplies it, but their remote path wins over the pinned one.
    EXPECT_EQ(c.server_id, "pinned");
    EXPECT_EQ(c.remote_path, "/srv/app");
    EXPECT_EQ(c.excludes, std::vector<std::string>{"*.log"});
    EXPECT_TRUE(c.delete_extra);

    c = resolve_deploy_config(project(std::nullopt, "pinned", "/srv/pinned"));
    // With nothing saved, server and path both come from the pin and the other fields keep their
    // defaults.
    EXPECT_EQ(c, (DeployConfig{"pinned", "/srv/pinned", "", {}, {}, {}, false}));

    // Three ways to end up without a usable target: no settings and no pin, a pin with an empty
    // path, and a saved path with no server from either source.
    EXPECT_EQ(test::error_of([] { resolve_deploy_config(project(std::nullopt)); }), "NO_DEPLOY_CONFIG");
    EXPECT_EQ(test::error_of([] { resolve_deploy_config(project(std::nullopt, "pinned", "")); }), "NO_DEPLOY_CONFIG");
    DeployConfig no_server;
    no_server.remote_path = "/srv/app";
    EXPECT_EQ(test::error_of([&] { resolve_deploy_config(project(no_server)); }), "NO_DEPLOY_CONFIG");
}

TEST(DeployConfig, RefusesSystemRootsAndClimbingSubfolders) {
    struct Case {
        std::string remote, subdir, want;
    };
    // Dot segments and repeated slashes are worked out before the comparison:
    // "/srv/app/../../usr/." comes to "/usr" and "/var/www/.." to "/var". Only a root itself is
    // refused, so "/root/app" passes, and case matters, so "/Var" does too. The subfolder rule is
    // stricter: two dots in a row are refused even inside a name, as in "a..b". The string with a
    // NUL is given its length of 8, because otherwise it would end at the NUL.
    const Case cases[] = {
        {"/var/www/", "", "no error"},
        {"/home/deploy", "", "no error"},
        {"/root/app", "", "no error"},
        {"/Var", "", "no error"},
        {"/var", "", "REMOTE_PATH_DANGEROUS"},
        {"/var/", "", "REMOTE_PATH_DANGEROUS"},
        {"/home//", "", "REMOTE_PATH_DANGEROUS"},
        {"/", "", "REMOTE_PATH_DANGEROUS"},
        {"//", "", "REMOTE_PATH_DANGEROUS"},
        {"/root", "", "REMOTE_PATH_DANGEROUS"},
        {"/sbin", "", "REMOTE_PATH_DANGEROUS"},
        // The server resolves these to a root: so does the guard.
        {"/var/www/..", "", "REMOTE_PATH_DANGEROUS"},
        {"//etc", "", "REMOTE_PATH_DANGEROUS"},
        {"/./home", "", "REMOTE_PATH_DANGEROUS"},
        {"/srv/../", "", "REMOTE_PATH_DANGEROUS"},
        {"/srv/app/../../usr/.", "", "REMOTE_PATH_DANGEROUS"},
        {"var/www", "", "REMOTE_PATH_ABSOLUTE"},
        {" /var/www", "", "REMOTE_PATH_ABSOLUTE"},
        {"", "", "invalid remote path"},
        {"/srv/a\nb", "", "invalid remote path"},
        {std::string("/srv/a\0b", 8), "", "invalid remote path"},
        {"/srv/app", "dist", "no error"},
        {"/srv/app", "../other", "invalid local folder"},
        {"/srv/app", "dist/../x", "invalid local folder"},
        {"/srv/app", "a..b", "invalid local folder"},
        // The remote path is checked first.
        {"/etc", "../x", "REMOTE_PATH_DANGEROUS"},
    };
    for (const auto& c : cases) EXPECT_EQ(checked(c.remote, c.subdir), c.want) << c.remote << " | " << c.subdir;
}

TEST(DeployConfig, ResolvesRemotePaths) {
    struct Case {
        std::string base, path, want;
    };
    // A relative path is applied to the base piece by piece: empty and "." pieces vanish, ".."
    // removes one folder, and at the top it has no further effect, so "/srv" with "../../x" gives
    // "/x". An absolute path replaces the base. Dots already in the base stay, and the result
    // starts with a slash even if the base did not. Shell characters are kept as they are, so the
    // result is not quoted for a shell.
    const Case cases[] = {
        {"/var/www/app", "src/index.js", "/var/www/app/src/index.js"},
        {"/var/www/app/", "./a//b/", "/var/www/app/a/b"},
        {"/srv/app", "../x", "/srv/x"},
        {"/srv", "../../x", "/x"},
        {"srv/app", "", "/srv/app"},
        {"", "", "/"},
        {"/srv/./app", "x", "/srv/./app/x"},
        {"/srv/app", "/etc/hosts", "/etc/hosts"},
        {"/srv/app", "a b/-x/$(id)", "/srv/app/a b/-x/$(id)"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_remote_path(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(DeployConfig, FindsTheLocalFolder) {
    test::FixtureTree t{{"dist/index.html", "x"}, {"inside/", ""}};
    t.link("escape", "/etc");
    t.link("alias", t.path() / "inside");
    auto folder = [&](const std::string& sub) {
        DeployConfig c;
        c.local_subdir = sub;
        auto p = project(c);
        p.path = t.str();
        return deploy_local_folder(p, c);
    };
    EXPECT_EQ(folder(""), t.path());
    // A subfolder made only of spaces counts as not set, which selects the project folder itself.
    EXPECT_EQ(folder("   "), t.path());
    // Slashes at both ends are dropped, so "/dist/" is taken inside the project and not from the
    // file system's root.
    EXPECT_EQ(folder("/dist/"), t.path() / "dist");
    // A link that stays inside the project is accepted, and the path is returned as written, not
    // as the link's target.
    EXPECT_EQ(folder("alias"), t.path() / "alias");
    EXPECT_EQ(test::error_of([&] { folder("missing"); }), "LOCAL_FOLDER_MISSING::" + (t.path() / "missing").string());
    // A plain file in that place gives the same error as a missing folder, with the full path
    // after the "::".
    EXPECT_EQ(test::error_of([&] { folder("dist/index.html"); }),
              "LOCAL_FOLDER_MISSING::" + (t.path() / "dist/index.html").string());
    // A link out of the project would upload whatever it points at.
    EXPECT_EQ(test::error_of([&] { folder("escape"); }), "invalid local folder");
}

TEST(DeployPlanParts, RemoteExcludesMatchWholeFolderNames) {
    struct Case {
        std::string path, pattern;
        bool want;
    };
    // A pattern matches the whole path, the start of a path up to a slash, or a folder name in the
    // middle. "a/dist" therefore does not match "dist", because nothing follows the last piece.
    // There are no wildcards: "*.log" matches only a file of exactly that name. Spaces are not
    // trimmed, and an empty pattern matches nothing.
    const Case cases[] = {
        {"dist", "dist", true},          {"dist/x", "dist", true},        {"a/dist/x", "dist", true},
        {"a/dist", "dist", false},       {"distx/y", "dist", false},      {"app.log", "*.log", false},
        {"*.log", "*.log", true},        {".DS_Store", ".DS_Store", true}, {"sub/.DS_Store", ".DS_Store", false},
        {"app/node_modules/x", "node_modules", true},                    {"x", "", false},
        {"dist/x", " dist", false},
    };
    for (const auto& c : cases) EXPECT_EQ(matches_exclude(c.path, c.pattern), c.want) << c.path << " ~ " << c.pattern;
}

TEST(DeployPlanParts, ReadsTheRemoteListing) {
    std::string h(64, 'a'), g(64, 'b');
    // A line is a 64-digit hash, two spaces and a path; the line without that shape is skipped.
    // "./././x" and "./x" must end up as one key, x, holding the later hash. A leading backslash
    // marks an escaped name, in which a doubled backslash stands for one and \n for a line feed. A
    // trailing carriage return is dropped, and the last line needs no line feed.
    Hashes m = parse_remote_listing(h + "  ./a.txt\n" + "no two spaces here\n" + g + "  ./././x\r\n" + h +
                                    "  ./sub/two  spaces\n" + "\\" + g + "  ./back\\\\slash\\nline\n" + h +
                                    "  ./x\n" + g + "  ./last");
    Hashes want = {{"a.txt", h}, {"x", h}, {"sub/two  spaces", h}, {"back\\slash\nline", g}, {"last", g}};
    EXPECT_EQ(m, want);
    EXPECT_TRUE(parse_remote_listing("").empty());
}

TEST(DeployPlanParts, WalksWithExcludesAndIgnoreFiles) {
    test::FixtureTree t{{"index.html", "i"},
                        {"app.log", "l"},
                        {"logs/deep/x.log", "l"},
                        {"dist/out.js", "d"},
                        {"src/dist/y", "d"},
                        {"src/main.js", "m"},
                        {".DS_Store", "x"},
                        {"sub/.DS_Store", "x"},
                        {"node_modules/m/index.js", "n"},
                        {".hidden/keep", "h"},
                        {".env", "secret"},
                        {".gitignore", ".env\n"},
                        {"a b/$(touch x)/-n", "odd"}};
    // The link points at a file that is uploaded anyway, yet "link" itself must not appear in the
    // result.
    t.link("link", t.path() / "index.html");
    // Makes the folder a repository, so that .gitignore takes effect and .env is left out.
    test::git_in(t.path(), "init -q");
    // Patterns are trimmed here, so " dist " works as "dist". They apply at every depth:
    // src/dist/y and logs/deep/x.log go too.
    LocalFiles files = walk_local_files(t.path(), {"*.log", " dist "});
    // .DS_Store, node_modules and .git are absent although no pattern names them, while other
    // hidden files stay.
    std::vector<std::string> want = {".gitignore", ".hidden/keep", "a b/$(touch x)/-n", "index.html", "src/main.js"};
    EXPECT_EQ(keys(files), want);
    EXPECT_EQ(files["index.html"].size, 1u);
    EXPECT_EQ(files["index.html"].path, t.path() / "index.html");

    // One malformed pattern fails the whole walk instead of being skipped, and the message quotes
    // it after trimming.
    EXPECT_EQ(test::error_of([&] { walk_local_files(t.path(), {" a[ "}); }),
              "exclude a[: unclosed character class; missing ']'");
    EXPECT_EQ(test::error_of([&] { walk_local_files(t.path(), {"[[:nope:]]"}); }),
              "exclude [[:nope:]]: invalid character class '[:nope:]'");
    // Both patterns are valid but match nothing, since in "[]x]" the first ] is a member of the
    // class. The nine are the five files above plus app.log, logs/deep/x.log, dist/out.js and
    // src/dist/y.
    EXPECT_EQ(keys(walk_local_files(t.path(), {"[ab].html", "[]x]"})).size(), 9u);
}

TEST(DeployPlanParts, HashesLocalFilesAndSkipsUnreadableOnes) {
    test::FixtureTree t{{"empty", ""}, {"abc", "abc"}, {"locked", "x"}};
    std::string big(100'000, 'z');
    t.file("big", big);
    ::chmod((t.path() / "locked").c_str(), 0);
    Hashes h = hash_local_files({{"empty", t.path() / "empty"},
                                 {"abc", t.path() / "abc"},
                                 {"gone", t.path() / "gone"},
                                 {"big", t.path() / "big"}});
    // The well-known SHA-256 values of empty input and of "abc" fix both the algorithm and the
    // lowercase hex form.
    EXPECT_EQ(h["empty"], "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(h["abc"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // A file that cannot be opened gets no entry and raises no error. count() is used because
    // h["gone"] would itself insert the key.
    EXPECT_EQ(h.count("gone"), 0u);
    EXPECT_EQ(h["big"].size(), 64u);
}
