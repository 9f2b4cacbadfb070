// The SFTP client and the remote listing against the test sshd.
#include "servers/sftp.hpp"

#include <thread>

#include "remote_fixture.hpp"
#include "../support/small_disk.hpp"

using namespace th;
using namespace th::test;
using namespace std::chrono_literals;

// Tests file transfer and folder listing over SFTP against a real sshd. Some tests use the handle
// from open_sftp directly, others send "remote_list" through the command layer. The test folders
// are on the same machine, so files can be prepared or checked on disk without going through the
// client under test. A session holds one SFTP handle in a slot that its users share, and a failed
// listing empties that slot so that the next use opens a new one.
TEST(Sftp, OpensOnceAndHonoursTheServersLimits) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    auto s = f.connect(f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD")));
    // Two first users at once share one channel.
    std::shared_ptr<servers::SftpHandle> a, b;
    std::thread t([&] { a = servers::open_sftp(s); });
    b = servers::open_sftp(s);
    t.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a, b);
    EXPECT_TRUE(a->extensions().limits);
    EXPECT_TRUE(a->extensions().fsync);
    EXPECT_TRUE(a->extensions().hardlink);
    EXPECT_GT(a->limits().max_write, 0u);

    // A write larger than the server takes in one request is split, and many requests run at once.
    RemoteDir dir;
    RemoteDir::give(dir.path.string(), env("THB_SSH_USER_NOSUDO"));
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([&, i] { a->write_file(dir / ("f" + std::to_string(i)), servers::bytes_reader(big)); });
    for (auto& w : writers) w.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slurp(dir / ("f" + std::to_string(i))), big) << i;
    EXPECT_EQ(a->read_file(dir / "f0", big.size()), big);
    EXPECT_EQ(error_of([&] { a->read_file(dir / "f0", big.size() - 1); }), "FILE_TOO_LARGE");
    EXPECT_EQ(a->open_handles(), 0u);
    EXPECT_EQ(error_of([&] { a->stat(dir / "missing"); }), "SFTP: No such file");
}

// The login user must own the small disk, or the write would fail on permissions before space runs
// out. The handle is opened first; the mount may need rights that this run lacks, and the test is
// then skipped.
TEST(Sftp, AWriteOnAFullDiskSaysSo) {
    TH_REQUIRE_SSHD();
    SshFixture f;
    const std::string user = env("THB_SSH_USER_NOSUDO");
    auto h = servers::open_sftp(f.connect(f.add(user, env("THB_SSH_PASSWORD"))));
    RemoteDir dir;
    const struct passwd* pw = ::getpwnam(user.c_str());
    SmallDisk disk(dir.path / "full", pw->pw_uid, pw->pw_gid);
    if (!disk.mounted) GTEST_SKIP() << "no tmpfs can be mounted here";
    const std::string two_mib(2 << 20, 'x');
    // SFTP version 3 has no status for a full disk, just the general "Failure", so the reason has
    // to be given beside it.
    EXPECT_EQ(error_of([&] { h->write_file(dir / "full/f", servers::bytes_reader(two_mib)); }),
              "SFTP: Failure: No space left on device");
}

TEST(Sftp, ListingOrderFieldsAndFailures) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    std::string id = f.add(env("THB_SSH_USER_NOSUDO"), env("THB_SSH_PASSWORD"));
    RemoteDir dir;
    std::filesystem::create_directories(dir.path / "beta");
    std::filesystem::create_directories(dir.path / "Alpha");
    ::chmod((dir / "Alpha").c_str(), 0755);
    // The modes cover a common one, a setuid bit, none at all and a group-only one, to show how
    // the octal text is formed.
    dir.file("b.txt", "12345", 0644);
    dir.file("A.txt", "", 04755);
    dir.file("zero", "", 0);
    dir.file("gr", "x", 040);
    ::utimensat(AT_FDCWD, (dir / "b.txt").c_str(), std::array<timespec, 2>{{{0, 0}, {1700000000, 0}}}.data(), 0);

    // The extra slashes must not reach the entries' paths, which have a single slash before the
    // name.
    Json list = f.ok("remote_list", {{"id", id}, {"path", dir.path.string() + "///"}});
    std::vector<std::string> names;
    for (auto& e : list) names.push_back(e["name"]);
    // Folders come before files, and each group goes by name. By name alone, A.txt would come
    // first and beta after b.txt.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "A.txt", "b.txt", "gr", "zero"}));
    // The size and time of a folder depend on the file system, so they are taken from the answer
    // itself.
    EXPECT_EQ(list[0].dump(), fmt::format(R"({{"name":"Alpha","path":"{}/Alpha","isDir":true,"size":{},"modified":{},"permissions":"755"}})",
                                          dir.path.string(), list[0]["size"].get<uint64_t>(),
                                          list[0]["modified"].get<int64_t>()));
    // Octal text without a leading zero or the file type: 04755 gives "4755", 040 gives "40" and 0
    // gives "0".
    EXPECT_EQ(list[2]["permissions"], "4755");
    EXPECT_EQ(list[2]["isDir"], false);
    EXPECT_EQ(list[3]["size"], 5);
    EXPECT_EQ(list[3]["modified"], 1700000000);
    EXPECT_EQ(list[3]["permissions"], "644");
    EXPECT_EQ(list[4]["permissions"], "40");
    EXPECT_EQ(list[5]["permissions"], "0");
    EXPECT_EQ(f.ok("remote_list", {{"id", id}, {"path", dir / "beta"}}), Json::array());

    // The root folder: "/" and the name, never "." or "..".
    Json root = f.ok("remote_list", {{"id", id}, {"path", "/"}});
    // With an empty listing the loop would check nothing and pass; finding a known folder rules
    // that out.
    bool saw_srv = false;
    for (auto& e : root) {
        EXPECT_NE(e["name"], ".");
        EXPECT_NE(e["name"], "..");
        EXPECT_EQ(e["path"], "/" + e["name"].get<std::string>());
        if (e["name"] == "srv") saw_srv = e["isDir"] == true;
    }
    EXPECT_TRUE(saw_srv);

    // A failed listing empties the slot: the next use opens a new channel.
    auto s = f.connect(id);
    // Keeping this pointer also keeps the old handle alive, so a new one can't get the same
    // address and the comparison below means something.
    auto before = servers::open_sftp(s);
    EXPECT_EQ(f.err("remote_list", {{"id", id}, {"path", dir / "nope"}}), "SFTP: No such file");
    EXPECT_EQ(s->sftp.handle, nullptr);
    f.ok("remote_list", {{"id", id}, {"path", dir.path.string()}});
    EXPECT_NE(servers::open_sftp(s), before);
    // Listing a regular file gives the same error as a path that does not exist.
    EXPECT_EQ(f.err("remote_list", {{"id", id}, {"path", dir / "b.txt"}}), "SFTP: No such file");
}

// The login itself works, but the SFTP start gets no answer. The wait must end in an error.
TEST(Sftp, AServerThatNeverAnswersTimesOut) {
    TH_REQUIRE_SSHD();
    RemoteCommands f;
    std::string id = f.add(env("THB_SSH_USER_SLEEP"), env("THB_SSH_PASSWORD"));
    EXPECT_EQ(f.err("remote_list", {{"id", id}, {"path", "/"}}), "SFTP: Timeout");
    // The slot stays empty, so no half-opened handle is left for the next user of the session.
    EXPECT_EQ(f.connect(id)->sftp.handle, nullptr);
}
