// Remote file reads, writes, commands, search, comparison and transfer against the test sshd.
#include "servers/remote_files.hpp"

#include "remote_fixture.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

namespace {
constexpr uint64_t k5M = 5 * 1024 * 1024;
}

TEST(RemoteRead, LimitsBinaryAndTheRootRoute) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    const std::string pw = env("THB_SSH_PASSWORD");
    std::string plain = f.add(env("THB_SSH_USER_NOSUDO"), pw);
    std::string sudo = f.add(env("THB_SSH_USER_SUDO"), pw, true, "password", "", true);
    auto sp = f.connect(plain);
    auto ss = f.connect(sudo);
    RemoteDir dir;
    dir.file("exact", std::string(k5M, 'a'));
    dir.file("over", std::string(k5M + 1, 'a'));
    EXPECT_EQ(servers::read_remote_file(sp, dir / "exact", k5M).size(), k5M);
    EXPECT_EQ(error_of([&] { servers::read_remote_file(sp, dir / "over", k5M); }), "FILE_TOO_LARGE");
    // A size of 0 and no end: the read stops one byte past the limit.
    EXPECT_EQ(error_of([&] { servers::read_remote_file(sp, "/dev/zero", k5M); }), "FILE_TOO_LARGE");

    // Behind a folder the login user cannot enter: root reads it, whole or not at all.
    std::filesystem::create_directories(dir.path / "locked");
    ::chmod((dir / "locked").c_str(), 0700);
    std::string latin1 = "caf\xe9 na\xefve\n";
    dir.file("locked/secret", latin1, 0600);
    dir.file("locked/big", std::string(k5M + 1, 'b'), 0600);
    dir.file("locked/limit", std::string(k5M, 'c'), 0600);
    EXPECT_EQ(servers::read_remote_file(ss, dir / "locked/secret", k5M), latin1);
    EXPECT_EQ(servers::read_remote_file(ss, dir / "locked/limit", k5M).size(), k5M);
    EXPECT_EQ(error_of([&] { servers::read_remote_file(ss, dir / "locked/big", k5M); }), "FILE_TOO_LARGE");
    EXPECT_EQ(error_of([&] { servers::read_remote_file(sp, dir / "locked/secret", k5M); }),
              "SFTP: Permission denied");

    // Readable attributes, unreadable content: no root route, also with sudo.
    dir.file("nothing", "x", 0);
    for (auto& s : {sp, ss})
        EXPECT_EQ(error_of([&] { servers::read_remote_file(s, dir / "nothing", k5M); }),
                  "SFTP: Permission denied");
    EXPECT_EQ(error_of([&] { servers::read_remote_file(sp, dir / "missing", k5M); }),
              "SFTP: No such file");
    std::string err = error_of([&] { servers::read_remote_file(ss, dir / "missing", k5M); });
    EXPECT_EQ(err.rfind("SSH: ", 0), 0u) << err;
    EXPECT_EQ(err, fmt::format("SSH: {}: No such file or directory\n", dir / "missing"));
    // An odd name reaches head as one argument, never as an option.
    dir.file("locked/-n 1 'q' x", "line1\nline2\n", 0600);
    EXPECT_EQ(servers::read_remote_file(ss, dir / "locked/-n 1 'q' x", k5M), "line1\nline2\n");

    // The command: a NUL within the first 8000 bytes is binary; invalid UTF-8 is replaced.
    std::string at7999(9000, 'x'), at8000(9000, 'x');
    at7999[7999] = '\0';
    at8000[8000] = '\0';
    dir.file("b7999", at7999);
    dir.file("b8000", at8000);
    dir.file("latin", latin1);
    EXPECT_EQ(f.err("remote_read", {{"id", plain}, {"path", dir / "b7999"}}), "BINARY_FILE");
    EXPECT_EQ(f.ok("remote_read", {{"id", plain}, {"path", dir / "b8000"}}), at8000);
    EXPECT_EQ(f.ok("remote_read", {{"id", plain}, {"path", dir / "latin"}}), "caf\xEF\xBF\xBD na\xEF\xBF\xBDve\n");
}

TEST(RemoteWrite, DirectRootAndRefusedSudo) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    const std::string pw = env("THB_SSH_PASSWORD"), user = env("THB_SSH_USER_SUDO");
    std::string sudo = f.add(user, pw, true, "password", "", true);
    std::string refused = f.add(user, pw, true, "password", "", true, std::nullopt, "wrong");
    std::string plain = f.add(env("THB_SSH_USER_NOSUDO"), pw);
    RemoteDir dir;
    // Root's file in root's folder: written through the temporary file, owner and mode kept.
    std::filesystem::create_directories(dir.path / "etc");
    std::string conf = dir.file("etc/app.conf", "old\n", 0640);
    ::chown(conf.c_str(), 0, 4);  // group adm
    // Contents of this test's own, to tell its temporary files from those of others.
    const std::string written = "new \xff content " + new_uuid() + "\n", lost = "lost " + new_uuid(), stray = "x " + new_uuid();
    auto ss = f.connect(sudo);
    servers::write_remote_file(ss, conf, written);
    EXPECT_EQ(slurp(conf), written);
    struct stat sb {};
    ASSERT_EQ(::stat(conf.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, 0u);
    EXPECT_EQ(sb.st_gid, 4u);
    EXPECT_EQ(sb.st_mode & 07777, 0640u);
    EXPECT_EQ(temp_files_of(user, written), 0);

    // Sudo refuses: the error names both routes, the file is untouched and no temporary file stays.
    std::string err = error_of([&] { servers::write_remote_file(f.connect(refused), conf, lost); });
    EXPECT_EQ(err.rfind("SSH: SFTP: Permission denied; sudo write failed: ", 0), 0u) << err;
    EXPECT_NE(err.find("incorrect password"), std::string::npos) << err;
    EXPECT_EQ(slurp(conf), written);
    EXPECT_EQ(temp_files_of(user, lost), 0);

    // Without sudo only the direct failure.
    EXPECT_EQ(error_of([&] { servers::write_remote_file(f.connect(plain), conf, "x"); }),
              "SFTP: Permission denied");

    // Empty content empties; the deploy route without a direct failure reports the copy's error alone.
    servers::write_remote_file(ss, conf, "");
    EXPECT_EQ(slurp(conf), "");
    err = error_of([&] {
        servers::upload_through_root(ss, dir / "no/such/dir/file", servers::bytes_reader(stray), 60s);
    });
    EXPECT_EQ(err, fmt::format("SSH: {}: No such file or directory\n", dir / "no"));
    EXPECT_EQ(temp_files_of(user, stray), 0);
}

TEST(RemoteWrite, BackupsAndTheLinkedLocalCopy) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    std::string id = f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD"));
    RemoteDir dir;
    RemoteDir::give(dir.path.string(), env("THB_SSH_USER_NOSUDO"));
    TempDir local;
    std::string pid = f.add_project(local.path());
    const std::string origin = "remote:" + id;
    struct Umask {
        mode_t old = ::umask(022);
        ~Umask() { ::umask(old); }
    } umask_022;
    auto backups = [&] {
        return f.count(fmt::format("SELECT count(*) FROM backups WHERE origin='{}'", origin));
    };

    f.ok("remote_write", {{"id", id}, {"path", dir / "new.txt"}, {"content", "one"}, {"syncLocal", nullptr}});
    EXPECT_EQ(slurp(dir / "new.txt"), "one");
    EXPECT_EQ(backups(), 0);
    f.ok("remote_write", {{"id", id}, {"path", dir / "new.txt"}, {"content", "two"},
                          {"syncLocal", {{"projectId", pid}, {"path", "sub/copy.txt"}}}});
    EXPECT_EQ(backups(), 1);
    // The copies of a server's files are the user's alone, whatever the umask.
    struct stat sb {};
    ASSERT_EQ(::stat((f.st().data_dir / "backups" / ("remote_" + id)).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0700u);
    EXPECT_EQ(slurp((local.path() / "sub/copy.txt").string()), "two");
    EXPECT_EQ(f.rows_saying("Synced to local sub/copy.txt"), 1);

    // A link out of the project: the remote file is saved, the local copy refused, no "Synced" row.
    std::string err = f.err("remote_write", {{"id", id}, {"path", dir / "new.txt"}, {"content", "three"},
                                               {"syncLocal", {{"projectId", pid}, {"path", "../escape.txt"}}}});
    EXPECT_EQ(err.rfind("ACCESS_DENIED", 0), 0u) << err;
    EXPECT_EQ(slurp(dir / "new.txt"), "three");
    EXPECT_FALSE(std::filesystem::exists(local.path().parent_path() / "escape.txt"));
    EXPECT_EQ(f.rows_saying(fmt::format("[test {}] saved {}", env("THB_SSH_USER_NOSUDO"), dir / "new.txt")), 3);
    EXPECT_EQ(f.count("SELECT count(*) FROM activity WHERE category='sync'"), 1);

    // A backup keeps the path as given and the name after the last "/".
    {
        auto db = f.st().db.lock();
        SQLite::Statement q(*db, "SELECT path FROM backups WHERE origin=?1 LIMIT 1");
        q.bind(1, origin);
        ASSERT_TRUE(q.executeStep());
        EXPECT_EQ(q.getColumn(0).getString(), dir / "new.txt");
    }
}

TEST(RemoteFsOp, OperationsGuardAndBadInput) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    std::string id = f.add(env("THB_SSH_USER_NOPASSWD"), env("THB_SSH_PASSWORD"), true, "password", "", true);
    RemoteDir dir;
    dir.file("sentinel/keep", "k");
    auto op = [&](const std::string& o, const std::string& p, Json to = nullptr) {
        Json a = {{"id", id}, {"op", o}, {"path", p}};
        if (!to.is_null()) a["to"] = to;
        return a;
    };
    // Raw text would count enough "/" for each of these; spelled plainly they are shallow.
    for (std::string p : std::vector<std::string>{"/", "//", "/var", "/var/", "//var", "/./etc", "/tmp/../etc", "app/dist", "a/../b/c/d",
                          dir.path.string() + "/sentinel/../..", dir.path.string() + "/x/../../../srv"})
        EXPECT_EQ(f.err("remote_fs_op", op("delete", p)), "REMOTE_PATH_DANGEROUS") << p;
    EXPECT_TRUE(std::filesystem::exists(dir / "sentinel/keep"));

    std::string odd = dir / "-n a 'q' b";
    f.ok("remote_fs_op", op("mkdir", odd + "/inner"));
    f.ok("remote_fs_op", op("mkdir", odd + "/inner"));  // already there
    f.ok("remote_fs_op", op("touch", odd + "/inner/f"));
    EXPECT_TRUE(std::filesystem::exists(odd + "/inner/f"));
    f.ok("remote_fs_op", op("rename", odd + "/inner/f", odd + "/g"));
    EXPECT_TRUE(std::filesystem::exists(odd + "/g"));
    f.ok("remote_fs_op", op("delete", dir.path.string() + "/./x/..//-n a 'q' b/"));
    EXPECT_FALSE(std::filesystem::exists(odd));
    EXPECT_TRUE(std::filesystem::exists(dir / "sentinel/keep"));
    EXPECT_EQ(f.rows_saying(fmt::format("[test {}] mkdir {}/inner", env("THB_SSH_USER_NOPASSWD"), odd)), 2);

    EXPECT_EQ(f.err("remote_fs_op", op("Delete", dir / "sentinel")), "unknown operation");
    EXPECT_EQ(f.err("remote_fs_op", op("rename", dir / "sentinel")), "target required");
    EXPECT_EQ(f.err("remote_fs_op", op("rename", dir / "sentinel", "a\nb")), "invalid path");
    EXPECT_EQ(f.err("remote_fs_op", op("touch", "a\nb")), "invalid path");
    EXPECT_EQ(f.err("remote_fs_op", op("touch", std::string("a\0b", 3))), "invalid path");
    EXPECT_EQ(f.err("remote_fs_op", op("touch", "")), "invalid path");
    std::string err = f.err("remote_fs_op", op("mkdir", dir / "sentinel/keep/sub"));
    EXPECT_NE(err.find("mkdir: cannot create directory"), std::string::npos) << err;
}

TEST(RemoteFsOp, RootFollowsOnlyTheLinksNoOtherUserCouldHavePut) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    std::string id = f.add(env("THB_SSH_USER_NOPASSWD"), env("THB_SSH_PASSWORD"), true, "password", "", true);
    RemoteDir dir;
    // Out of the login user's reach, so that a look at it takes the root route.
    const std::string secret = dir.file("locked/secret", "root's own", 0600);
    ::chmod((dir / "locked").c_str(), 0700);
    // A folder only root may change, with the kind of links an administrator makes there.
    dir.file("priv/real/app.conf", "conf");
    std::filesystem::create_symlink("real/app.conf", dir / "priv/conf");
    std::filesystem::create_symlink("real", dir / "priv/sub");
    // A folder that others may write, with links someone else may have put there.
    std::filesystem::create_directories(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0777);
    std::filesystem::create_symlink(secret, dir / "shared/evil");
    std::filesystem::create_symlink(dir / "priv/real", dir / "shared/dirlink");
    auto ss = f.connect(id);

    // Where root put the link, it leads: the file it names is read and written, the link stays.
    EXPECT_EQ(servers::read_remote_file(ss, dir / "priv/conf", k5M), "conf");
    servers::upload_through_root(ss, dir / "priv/conf", servers::bytes_reader("new conf"), 60s);
    EXPECT_EQ(slurp(dir / "priv/real/app.conf"), "new conf");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "priv/conf"));
    f.ok("remote_fs_op", {{"id", id}, {"op", "mkdir"}, {"path", dir / "priv/sub/made"}});
    EXPECT_TRUE(std::filesystem::is_directory(dir / "priv/real/made"));

    // Anywhere else, no operation goes through it.
    const std::string refused = ": a link in a folder that other users may change\n";
    EXPECT_EQ(error_of([&] { servers::read_remote_file(ss, dir / "shared/evil", k5M); }),
              "SSH: " + dir / "shared/evil" + refused);
    EXPECT_EQ(error_of([&] { servers::upload_through_root(ss, dir / "shared/evil", servers::bytes_reader("x"), 60s); }),
              "SSH: " + dir / "shared/evil" + refused);
    struct Op {
        const char* op;
        std::string path;
        Json to;
        std::string link;
    };
    for (const Op& o : {Op{"touch", dir / "shared/evil", nullptr, "shared/evil"},
                        Op{"mkdir", dir / "shared/dirlink/x", nullptr, "shared/dirlink"},
                        Op{"touch", dir / "shared/dirlink/new", nullptr, "shared/dirlink"},
                        Op{"delete", dir / "shared/dirlink/app.conf", nullptr, "shared/dirlink"},
                        Op{"rename", dir / "shared/dirlink/app.conf", dir / "moved", "shared/dirlink"},
                        Op{"rename", dir / "priv/real/made", dir / "shared/dirlink/", "shared/dirlink"}}) {
        Json a = {{"id", id}, {"op", o.op}, {"path", o.path}};
        if (!o.to.is_null()) a["to"] = o.to;
        EXPECT_EQ(f.err("remote_fs_op", a), dir / o.link + refused) << o.op << " " << o.path;
    }
    EXPECT_EQ(slurp(secret), "root's own");
    EXPECT_EQ(slurp(dir / "priv/real/app.conf"), "new conf");
    EXPECT_FALSE(std::filesystem::exists(dir / "priv/real/x"));
    EXPECT_FALSE(std::filesystem::exists(dir / "priv/real/new"));
    EXPECT_FALSE(std::filesystem::exists(dir / "moved"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "priv/real/made"));
    // The link itself is a name in that folder like any other: deleting it takes the link alone.
    f.ok("remote_fs_op", {{"id", id}, {"op", "delete"}, {"path", dir / "shared/evil"}});
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / "shared/evil")));
    EXPECT_EQ(slurp(secret), "root's own");
}

TEST(RemoteSearch, CapsLiteralsAndOddNames) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    std::string id = f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD"));
    RemoteDir dir;
    std::string many;
    for (int i = 0; i < 80; ++i) many += "needle line\n";
    for (int i = 0; i < 25; ++i) dir.file(fmt::format("d/f{:02}.txt", i), many);
    dir.file("lit/one.txt", "a.b\naxb\n");
    dir.file("lit/we:ird.txt", "a.b here\n");
    dir.file("lit/node_modules/skip.txt", "a.b\n");
    auto search = [&](const std::string& root, const std::string& q, bool regex) {
        return f.ok("remote_search", {{"id", id}, {"root", root}, {"query", q}, {"regex", regex}, {"caseSensitive", false}});
    };
    Json hits = search(dir / "d", "NEEDLE", false);
    EXPECT_EQ(hits.size(), 1000u);
    std::map<std::string, int> per_file;
    for (auto& h : hits) per_file[h["path"]]++;
    for (auto& [p, n] : per_file) EXPECT_EQ(n, 50) << p;

    // A fixed text: the dot is no wildcard. grep's line for a file name holding ":" splits at that ":"
    // and yields no hit, since no line number follows it.
    hits = search(dir / "lit", "a.b", false);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].dump(), fmt::format(R"({{"path":"{}","line":1,"text":"a.b"}})", dir / "lit/one.txt"));
    EXPECT_EQ(search(dir / "lit", "a.b", true).size(), 2u);
    EXPECT_EQ(f.err("remote_search", {{"id", id}, {"root", dir / "lit"}, {"query", ""}, {"regex", false}, {"caseSensitive", false}}),
              "invalid pattern");

    // grep's lines split at the first two ":"; a file name holding ":" yields a hit only when a number follows.
    auto parsed = servers::parse_grep_lines("a:b:3:x\nc:12: spaced \nd:+7\ne:x:1\nf:99999999999999999999:t\n");
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0].path, "c");
    EXPECT_EQ(parsed[0].line, 12u);
    EXPECT_EQ(parsed[0].text, "spaced");
    EXPECT_EQ(parsed[1].path, "d");
    EXPECT_EQ(parsed[1].line, 7u);
    EXPECT_EQ(parsed[1].text, "");
}

TEST(RemoteSync, CompareAndTransferBothWays) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    const std::string pw = env("THB_SSH_PASSWORD");
    std::string plain = f.add(env("THB_SSH_USER_NOSUDO"), pw);
    std::string sudo = f.add(env("THB_SSH_USER_NOPASSWD"), pw, true, "password", "", true);
    RemoteDir dir;
    RemoteDir::give(dir.path.string(), env("THB_SSH_USER_NOSUDO"));
    TempDir local;
    std::string pid = f.add_project(local.path());
    auto args = [&](const std::string& server, const std::string& remote, const std::string& path) {
        return Json{{"serverId", server}, {"remotePath", remote}, {"projectId", pid}, {"path", path}};
    };
    auto write_local = [&](const std::string& rel, const std::string& bytes) {
        std::filesystem::create_directories((local.path() / rel).parent_path());
        std::ofstream(local.path() / rel, std::ios::binary) << bytes;
    };

    write_local("only.txt", "here");
    EXPECT_EQ(f.ok("sync_compare", args(plain, dir / "only.txt", "only.txt")).dump(),
              R"({"identical":false,"local":"here","remote":null})");
    EXPECT_EQ(f.ok("sync_compare", args(plain, dir / "none", "none")).dump(),
              R"({"identical":true,"local":null,"remote":null})");
    dir.file("eol.txt", "a\n");
    write_local("eol.txt", "a");
    EXPECT_EQ(f.ok("sync_compare", args(plain, dir / "eol.txt", "eol.txt"))["identical"], false);
    write_local("bin", std::string("a\0b", 3));
    dir.file("bin", "text");
    EXPECT_EQ(f.ok("sync_compare", args(plain, dir / "bin", "bin"))["local"], nullptr);

    // Latin-1 both ways, byte for byte, also through root.
    const std::string latin1 = "na\xefve caf\xe9\n";
    dir.file("l1.txt", latin1, 0644, env("THB_SSH_USER_NOSUDO"));
    std::filesystem::create_directories(dir.path / "rootonly");
    ::chmod((dir / "rootonly").c_str(), 0700);
    dir.file("rootonly/l1.txt", latin1, 0600);
    for (auto [server, remote, rel] : {std::tuple{plain, dir / "l1.txt", std::string("deep/er/l1.txt")},
                                       std::tuple{sudo, dir / "rootonly/l1.txt", std::string("root/l1.txt")}}) {
        Json a = args(server, remote, rel);
        a["direction"] = "download";
        f.ok("sync_transfer", a);
        EXPECT_EQ(slurp((local.path() / rel).string()), latin1) << rel;
        write_local(rel, latin1 + "\xff");
        a["direction"] = "upload";
        f.ok("sync_transfer", a);
        EXPECT_EQ(slurp(remote), latin1 + "\xff") << remote;
    }
    EXPECT_EQ(f.rows_saying(fmt::format("\u2B07 {} \u2192 deep/er/l1.txt", dir / "l1.txt")), 1);
    EXPECT_EQ(f.rows_saying(fmt::format("\u2B06 deep/er/l1.txt \u2192 {}", dir / "l1.txt")), 1);
    EXPECT_EQ(f.count(fmt::format("SELECT count(*) FROM backups WHERE origin='remote:{}'", plain)), 1);

    // A NUL on the way down is refused; an upload of a missing file touches nothing.
    dir.file("nul", std::string("x\0y", 3));
    Json a = args(plain, dir / "nul", "nul");
    a["direction"] = "download";
    EXPECT_EQ(f.err("sync_transfer", a), "BINARY_FILE");
    a = args(plain, dir / "l1.txt", "missing.txt");
    a["direction"] = "upload";
    EXPECT_EQ(f.err("sync_transfer", a).rfind("IO: ", 0), 0u);
    EXPECT_EQ(slurp(dir / "l1.txt"), latin1 + "\xff");
    a = args(plain, dir / "l1.txt", "../x");
    a["direction"] = "download";
    EXPECT_EQ(f.err("sync_transfer", a).rfind("ACCESS_DENIED", 0), 0u);
    for (std::string d : {"Upload", ""}) {
        a["direction"] = d;
        EXPECT_EQ(f.err("sync_transfer", a), "invalid direction");
    }
}
