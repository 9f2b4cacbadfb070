// Root's put, run here by a local shell as root would run it on a server: the same files end in place
// the same way whether the server's perl does it, given them at once or fed them one by one while they
// are sent, the shell does it, or a perl that cannot work there hands it back to the shell, and
// whatever perl settings the login user's environment holds.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "../servers/ssh_env.hpp"
#include "../support/fixture_tree.hpp"
#include "../support/local_users.hpp"
#include "../support/small_disk.hpp"
#include "site_project.hpp"
#include "core/proc.hpp"
#include "deploy/root_put.hpp"
#include "deploy/services.hpp"
#include "projects/discovery.hpp"

using namespace th;
using namespace th::test;
namespace fs = std::filesystem;

namespace {

void put_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

struct stat entry_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Whether a name of root's own temporaries is left anywhere below the folder.
bool holds_private_folder(const fs::path& dir) {
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".thb-") != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(RootPut, EveryPlacerPutsTheSameFilesInPlaceAndStopsAtAFolderInTheWay) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's script checks that root owns what it makes";
    if (!fs::exists("/usr/bin/perl")) GTEST_SKIP() << "no perl here";
    struct Case {
        const char* name;
        bool perl;           // whether the script may use perl
        const char* shim;    // what "perl" on the PATH does after it notes that it ran
        bool perl_ran;
        std::map<std::string, std::string> env;  // what root's environment holds besides PATH
        bool fed = false;    // one process fed the files on its standard input
        bool pause = false;  // with a pause after the first folder's files
    };
    // What a login user who works in UTF-8 text may have set, and sudo kept: each would make perl's
    // reads and writes text, decode the names it is given, or load code of the user's.
    const std::map<std::string, std::string> perl_settings = {
        {"PERLIO", ":utf8"},       {"PERL_UNICODE", "SDAL"}, {"LANG", "C.UTF-8"},    {"LC_ALL", "C.UTF-8"},
        {"PERL5OPT", "-Mhostile"}, {"PERL5LIB", "/nowhere"}, {"PERLLIB", "/nowhere"}, {"PERL_HASH_SEED", "1"}};
    for (const Case& c : {Case{"perl", true, "exec /usr/bin/perl \"$@\"", true, {}},
                          Case{"perl under the login user's perl settings", true, "exec /usr/bin/perl \"$@\"", true,
                               perl_settings},
                          Case{"a perl that cannot work here", true, "exit 111", true, {}},
                          Case{"the shell", false, "exec /usr/bin/perl \"$@\"", false, {}},
                          Case{"perl fed the files", true, "exec /usr/bin/perl \"$@\"", true, {}, true, true},
                          Case{"perl fed the files under the login user's perl settings", true,
                               "exec /usr/bin/perl \"$@\"", true, perl_settings, true}}) {
        SCOPED_TRACE(c.name);
        TempDir t;
        const fs::path site = t / "site", stage = t / "stage", bin = t / "bin", ran = t / "perl-ran",
                       leaked = t / "perl-settings-leaked";
        fs::create_directories(site);
        fs::create_directories(bin);
        ::chmod(site.c_str(), 0755);
        put_bytes(bin / "perl", "#!/bin/sh\n: > '" + ran.string() + "'\nif env | grep -q '^PERL'; then : > '" +
                                    leaked.string() + "'; fi\n" + c.shim + "\n");
        ::chmod((bin / "perl").c_str(), 0755);

        // What is there already: a link where a file goes, another user's file, a folder in the way.
        put_bytes(t / "sentinel", "keep");
        fs::create_symlink(t / "sentinel", site / "-rf");
        put_bytes(site / "keep.conf", "old");
        ASSERT_EQ(::chown((site / "keep.conf").c_str(), 65534, 65534), 0);
        ::chmod((site / "keep.conf").c_str(), 0640);
        fs::create_directories(site / "in-the-way");

        // The staged copies, one subfolder a segment: bytes that are no text, and names that are none.
        auto bytes_of = [](const std::string& name) { return "new " + name + "\xff\xfe\xc3\xa9\r\n"; };
        std::vector<deploy::RootPutSegment> segs = {
            {"", "0", {{"-rf", 0664}, {"keep.conf", 0600}, {"line\nfeed", 0755}, {"bad\xff\xfe", 0644}, {"caf\xc3\xa9", 0644}}},
            {"new/deeper", "1", {{"a", 0600}, {"$(touch pwned)", 0644}}},
            {"", "2", {{"x", 0644}, {"in-the-way", 0644}, {"after", 0644}}},
        };
        for (const auto& s : segs) {
            fs::create_directories(stage / s.staged);
            for (const auto& f : s.files) put_bytes(stage / s.staged / f.name, bytes_of(f.name));
        }
        ::chmod(stage.c_str(), 0700);

        std::string script = "umask 022\n" + deploy::root_put_script(site.string(), stage.string(),
                                                                     ".put.thb-0123456789abcdef", segs, c.perl);
        const std::string password = "the-sudo-password", mark = new_uuid();
        if (c.fed) {
            // Fed as a run feeds it: first a sudo password that sudo did not take, then the mark, then
            // the first folder's files with their content; with a pause, the rest only once root has
            // had nothing to do for a moment (and the site is looked at then). One file's content
            // changed while it was read: what came of it first is dropped.
            std::string first = password + "\n" + mark + '\0', rest;
            for (const auto& s : segs)
                for (const auto& f : s.files) {
                    std::string& to = &s == &segs[0] ? first : rest;
                    to += deploy::root_feed_record(s.folder, f);
                    const std::string bytes = bytes_of(f.name);
                    if (f.name == "x") {
                        deploy::root_feed_piece(to, "an older, longer version of x");
                        to += deploy::kRootFeedAgain;
                    }
                    deploy::root_feed_piece(to, std::string_view(bytes).substr(0, 3));
                    deploy::root_feed_piece(to, std::string_view(bytes).substr(3));
                    deploy::root_feed_piece(to, "");
                }
            put_bytes(t / "feed-first", first);
            put_bytes(t / "feed-rest", rest);
            script = fmt::format(
                "umask 022\n"
                "{{ cat feed-first; {}cat feed-rest; }} |\n"
                "{{\n{}\n}}\n",
                c.pause ? fmt::format("until [ -e {} ]; do sleep 0.01; done; sleep 1.5; ls -A {} > while-idle; ",
                                      servers::shell_quote((site / "caf\xc3\xa9").string()), servers::shell_quote(site.string()))
                        : "",
                deploy::root_feed_script(site.string(), ".put.thb-0123456789abcdef", mark, std::chrono::milliseconds(200), std::chrono::minutes(5)));
        }
        std::map<std::string, std::string> env = c.env;
        env["PATH"] = bin.string() + ":/usr/bin:/bin";
        ProcOutput out = run_with_timeout("/bin/sh", {"-c", script}, t.path(), std::chrono::minutes(2), env,
                                          std::chrono::milliseconds(10), {"SUDO_UID"});

        EXPECT_EQ(fs::exists(ran), c.perl_ran);
        EXPECT_FALSE(fs::exists(leaked));
        // Every file before the folder in the way is in place, reported, and that one and the next not.
        EXPECT_EQ(out.code, 1) << out.err;
        EXPECT_EQ(out.err, (site / "in-the-way").string() + ": a folder is in the way\n");
        ASSERT_FALSE(out.out.empty());
        if (c.fed) {
            // How many files are in place, never fewer, then the stop; the password that came first is
            // never shown, and root keeps no private folder while it waits.
            ASSERT_EQ(out.out.rfind("\nready\n", 0), 0u) << out.out;
            ASSERT_GE(out.out.size(), 11u);
            EXPECT_EQ(out.out.substr(out.out.size() - 4), "8\n!\n") << out.out;
            std::istringstream told(out.out.substr(7, out.out.size() - 9));
            unsigned last = 0;
            for (std::string line; std::getline(told, line);) {
                EXPECT_GE(std::stoul(line), last) << out.out;
                last = std::stoul(line);
            }
            EXPECT_EQ(out.err.find(password), std::string::npos);
            if (c.pause) {
                const std::string idle = whole_file(t / "while-idle");
                EXPECT_NE(idle.find("keep.conf"), std::string::npos) << idle;
                EXPECT_EQ(idle.find(".thb-"), std::string::npos) << idle;
            }
        } else {
            EXPECT_EQ(out.out.substr(out.out.rfind('\n', out.out.size() - 2) + 1), "8\n") << out.out;
        }
        EXPECT_TRUE(fs::is_directory(site / "in-the-way"));
        EXPECT_FALSE(fs::exists(site / "after"));
        EXPECT_EQ(whole_file(site / "x"), bytes_of("x"));

        // A link in a file's place is replaced, never written through.
        EXPECT_FALSE(fs::is_symlink(site / "-rf"));
        EXPECT_EQ(whole_file(site / "-rf"), bytes_of("-rf"));
        EXPECT_EQ(whole_file(site / "bad\xff\xfe"), bytes_of("bad\xff\xfe"));
        EXPECT_EQ(whole_file(site / "caf\xc3\xa9"), bytes_of("caf\xc3\xa9"));
        EXPECT_EQ(whole_file(t / "sentinel"), "keep");
        EXPECT_EQ(entry_of(site / "-rf").st_mode & 07777, 0644u);
        // A file that was there keeps its owner and mode; new ones are root's, with their own mode.
        struct stat kept = entry_of(site / "keep.conf");
        EXPECT_EQ(whole_file(site / "keep.conf"), bytes_of("keep.conf"));
        EXPECT_EQ(kept.st_uid, 65534u);
        EXPECT_EQ(kept.st_mode & 07777, 0640u);
        EXPECT_EQ(entry_of(site / "line\nfeed").st_mode & 07777, 0755u);
        EXPECT_EQ(entry_of(site / "new/deeper/a").st_mode & 07777, 0600u);
        EXPECT_EQ(entry_of(site / "new/deeper/a").st_uid, 0u);
        EXPECT_EQ(whole_file(site / "new/deeper/$(touch pwned)"), bytes_of("$(touch pwned)"));
        EXPECT_FALSE(fs::exists(site / "pwned"));
        EXPECT_FALSE(fs::exists(t / "pwned"));
        // Folders made on the way get root's umask, not that of its private folders.
        EXPECT_EQ(entry_of(site / "new").st_mode & 07777, 0755u);
        EXPECT_EQ(entry_of(site / "new/deeper").st_mode & 07777, 0755u);

        // Nothing of its own stays: neither root's private folders nor the staged copies (a fed placer
        // reads none: it is given the content).
        EXPECT_FALSE(holds_private_folder(site));
        std::set<std::string> staged, all;
        for (const auto& e : fs::recursive_directory_iterator(stage))
            if (!e.is_directory()) staged.insert(e.path().lexically_relative(stage));
        for (const auto& s : segs)
            for (const auto& f : s.files) all.insert(s.staged + "/" + f.name);
        EXPECT_EQ(staged, c.fed ? all : std::set<std::string>());
    }
}

// A fed placer where the server's perl cannot do it says so before anything, and changes nothing.
TEST(RootPut, AFedPlacerWithoutAWorkingPerlLeavesItToTheShell) {
    if (::geteuid() != 0) GTEST_SKIP() << "root's script checks that root owns what it makes";
    TempDir t;
    const fs::path site = t / "site", stage = t / "stage", bin = t / "bin";
    for (const auto& d : {site, stage / "0", bin}) fs::create_directories(d);
    ::chmod(stage.c_str(), 0700);
    put_bytes(stage / "0" / "a", "a");
    std::string feed = "mark" + std::string(1, '\0') + deploy::root_feed_record("", {"a", 0644});
    deploy::root_feed_piece(feed, "a");
    deploy::root_feed_piece(feed, "");
    put_bytes(t / "feed", feed);
    // Nothing on the PATH but what the shim needs.
    fs::create_symlink("/usr/bin/env", bin / "env");
    for (const char* shim : {static_cast<const char*>("exit 111"), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(shim ? "a perl that cannot work here" : "no perl");
        fs::remove(bin / "perl");
        if (shim) {
            put_bytes(bin / "perl", std::string("#!/bin/sh\n") + shim + "\n");
            ::chmod((bin / "perl").c_str(), 0755);
        }
        ProcOutput out = run_with_timeout(
            "/bin/sh", {"-c", "exec < feed\n" + deploy::root_feed_script(site.string(), ".put.thb-0123456789abcdef", "mark",
                                                                      std::chrono::seconds(1), std::chrono::minutes(5))},
            t.path(), std::chrono::minutes(1), {{"PATH", bin.string()}}, std::chrono::milliseconds(10), {"SUDO_UID"});
        EXPECT_EQ(out.code, 111) << out.err;
        EXPECT_EQ(out.out, "");
        EXPECT_TRUE(fs::is_empty(site));
        EXPECT_TRUE(fs::exists(stage / "0" / "a"));
    }
}

// One private folder of root's serves a command's folders only where a rename can reach them: a folder
// on another file system, or a mount of the same one, gets a private folder of its own; none stays. A
// fed file that meets such a folder is written there again from the copy it already has.
TEST(RootPut, FoldersOnOtherFileSystemsAndMountsGetTheirOwnPrivateFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    TempDir t;
    const fs::path site = t / "site", stage = t / "stage", elsewhere = t / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(site / "bound");
    ::chmod(site.c_str(), 0755);
    SmallDisk disk(site / "disk", 0, 0, 4 << 20);
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
    // The same file system, through another mount: a rename across it fails.
    if (::mount(elsewhere.c_str(), (site / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "no bind mount here";
    struct Unbind {
        fs::path at;
        ~Unbind() { ::umount2(at.c_str(), MNT_DETACH); }
    } unbind{site / "bound"};
    const std::vector<deploy::RootPutSegment> segs = {
        {"", "0", {{"a", 0644}}}, {"disk", "0", {{"b", 0644}}}, {"bound", "0", {{"c", 0644}}}, {"", "0", {{"d", 0644}}},
        {"bound", "1", {{"a", 0644}}}};
    for (const char* how : {"perl", "the shell", "perl fed"}) {
        SCOPED_TRACE(how);
        const bool perl = std::string(how) != "the shell", fed = std::string(how) == "perl fed";
        // The files staged, or fed with their content, and put in place.
        auto put = [&](const std::vector<deploy::RootPutSegment>& list, const std::function<std::string(const std::string&, const std::string&)>& bytes) {
            std::string feed = "mark" + std::string(1, '\0');
            for (const auto& s : list)
                for (const auto& f : s.files) {
                    fs::create_directories(stage / s.staged);
                    put_bytes(stage / s.staged / f.name, bytes(s.folder, f.name));
                    feed += deploy::root_feed_record(s.folder, f);
                    deploy::root_feed_piece(feed, bytes(s.folder, f.name));
                    deploy::root_feed_piece(feed, "");
                }
            ::chmod(stage.c_str(), 0700);
            put_bytes(t / "feed", feed);
            const std::string script =
                fed ? "exec < feed\n" + deploy::root_feed_script(site.string(), ".put.thb-0123456789abcdef", "mark", std::chrono::seconds(1), std::chrono::minutes(5))
                    : deploy::root_put_script(site.string(), stage.string(), ".put.thb-0123456789abcdef", list, perl);
            return run_with_timeout("/bin/sh", {"-c", "umask 022\n" + script}, t.path(), std::chrono::minutes(2),
                                    {{"PATH", "/usr/bin:/bin"}}, std::chrono::milliseconds(10), {"SUDO_UID"});
        };
        ProcOutput out = put(segs, [](const std::string& folder, const std::string& name) { return folder + "/" + name; });
        EXPECT_EQ(out.code, 0) << out.err;
        for (const auto& s : segs)
            for (const auto& f : s.files) EXPECT_EQ(whole_file(site / s.folder / f.name), s.folder + "/" + f.name);
        EXPECT_FALSE(holds_private_folder(site));
        EXPECT_FALSE(holds_private_folder(elsewhere));
        if (!fed) {
            for (const auto& e : fs::recursive_directory_iterator(stage)) EXPECT_TRUE(e.is_directory()) << e.path();
        }
        for (const char* rel : {"a", "d", "disk/b", "bound/c", "bound/a"}) fs::remove(site / rel);

        // A later folder that a link takes out of the root: the command stops there, and the private
        // folder that served the earlier ones goes too.
        fs::create_directory_symlink(elsewhere, site / "out");
        const std::vector<deploy::RootPutSegment> out_segs = {{"", "0", {{"a", 0644}}}, {"out", "1", {{"b", 0644}}}};
        out = put(out_segs, [](const std::string&, const std::string& name) { return name; });
        EXPECT_EQ(out.code, 1);
        EXPECT_NE(out.err.find("out: leads out of " + site.string()), std::string::npos) << out.err;
        EXPECT_EQ(whole_file(site / "a"), "a");
        EXPECT_FALSE(fs::exists(elsewhere / "b"));
        EXPECT_FALSE(holds_private_folder(site));
        EXPECT_FALSE(holds_private_folder(elsewhere));
        for (const char* rel : {"a", "out"}) fs::remove(site / rel);
        fs::remove_all(stage);
    }
}

// Deploys `files` (relative name to bytes), laid out in `local`, through sudo into a new folder
// `site` that only root may write: every file is uploaded and arrives whole, owned by root.
static void deploy_to_site(SshFixture& f, const std::string& server, const TempDir& local, const fs::path& site,
                    const std::map<std::string, std::string>& files, const deploy::DeployLimits& limits) {
    for (const auto& [rel, bytes] : files) {
        fs::create_directories((local / rel).parent_path());
        put_bytes(local / rel, bytes);
    }
    fs::create_directories(site);
    ::chmod(site.c_str(), 0755);
    const std::string project = site_project(f.st(), server, local.path(), site);
    try {
        auto plan = deploy::run_deploy(f.st(), *f.sv, project, new_uuid(), false, limits);
        EXPECT_EQ(plan.upload.size(), files.size());
    } catch (const AppError& e) {
        FAIL() << e.display();
    }
    for (const auto& [rel, bytes] : files) {
        EXPECT_EQ(whole_file(site / rel), bytes) << rel;
        EXPECT_EQ(entry_of(site / rel).st_uid, 0u) << rel;
    }
}

// The same through the test sshd and sudo, for a login user whose own shell sets perl settings that
// its sudo keeps: root's perl still reads and writes bytes, and takes every name as it was sent.
TEST(RootPut, ALoginUsersPerlSettingsNeverReachRootsPerl) {
    TH_REQUIRE_SSHD();
    if (::geteuid() != 0) GTEST_SKIP() << "the users and folders need root";
    TempDir t;
    ::chmod(t.path().c_str(), 0755);
    const fs::path shell = t / "utf8-shell";
    put_bytes(shell, "#!/bin/sh\nexport PERLIO=:utf8 PERL_UNICODE=SDAL LANG=C.UTF-8\nexec /bin/sh \"$@\"\n");
    ::chmod(shell.c_str(), 0755);
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw, shell.string(), "PERLIO PERL_UNICODE");
    SshFixture f;
    const std::string server = f.add(login.name, pw, true, "password", "", true);
    // Root's commands see them: without that this test would show nothing.
    servers::CmdOutput seen =
        servers::exec_as_root(f.connect(server), "printf '%s %s' \"$PERLIO\" \"$PERL_UNICODE\"", std::chrono::seconds(60));
    ASSERT_EQ(seen.stdout_text, ":utf8 SDAL") << seen.stderr_text;

    // Files that are no text, larger than one read of root's, and names that are none or are UTF-8.
    TempDir local;
    std::map<std::string, std::string> files;
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
    files["bad\xff\xfe"] = all_bytes;
    files["caf\xc3\xa9/\xe2\x9c\x93 ok"] = std::string(300'000, '\xe9') + all_bytes;
    files["empty"] = "";
    files["plain.txt"] = "text\n";
    deploy::DeployLimits limits;
    limits.root_perl = true;
    deploy_to_site(f, server, local, t / "site", files, limits);
}

// Where root's perl cannot do the work (here a perl on root's PATH that says so), a run through sudo
// has the shell put its files in place, the same files the same way.
TEST(RootPut, WhereRootsPerlCannotDoItTheShellPutsARunsFilesInPlace) {
    TH_REQUIRE_SSHD();
    if (::geteuid() != 0) GTEST_SKIP() << "the users and folders need root";
    TempDir t;
    ::chmod(t.path().c_str(), 0755);
    const fs::path bin = t / "bin", ran = t / "perl-ran";
    fs::create_directories(bin);
    put_bytes(bin / "perl", "#!/bin/sh\n: > '" + ran.string() + "'\nexit 111\n");
    ::chmod((bin / "perl").c_str(), 0755);
    const std::string pw = env("THB_SSH_PASSWORD");
    LocalUser login(nullptr, pw, "/bin/sh", "", bin.string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
    SshFixture f;
    const std::string server = f.add(login.name, pw, true, "password", "", true);

    TempDir local;
    std::map<std::string, std::string> files = {
        {"index.html", "home"}, {"line\nfeed", "odd"}, {"sub dir/$(id)", "quoted"}, {"sub dir/deeper/a.css", "css"}};
    const fs::path site = t / "site";
    deploy_to_site(f, server, local, site, files, {});
    EXPECT_TRUE(fs::exists(ran));
    EXPECT_FALSE(holds_private_folder(site));
}
