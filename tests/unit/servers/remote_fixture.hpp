#pragma once
// A folder on the test server's machine (the sshd runs here, the tests run as root), made for one test
// under /srv and removed at its end, plus the dispatcher over the server commands.
#include <sys/stat.h>
#include <unistd.h>
#include <pwd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ssh_env.hpp"
#include "../support/waits.hpp"

namespace th::test {

struct RemoteDir {
    std::filesystem::path path;
    RemoteDir() {
        path = std::filesystem::path("/srv") / ("thb-t-" + new_uuid().substr(0, 12));
        std::filesystem::create_directories(path);
        ::chmod(path.c_str(), 0755);
    }
    ~RemoteDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string operator/(const std::string& rel) const { return (path / rel).string(); }
    // Writes a file owned by `owner` (root when empty) with `mode`.
    std::string file(const std::string& rel, const std::string& bytes, mode_t mode = 0644,
                     const std::string& owner = "") const {
        auto p = path / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        ::chmod(p.c_str(), mode);
        if (!owner.empty()) give(p.string(), owner);
        return p.string();
    }
    static void give(const std::string& p, const std::string& owner) {
        struct passwd* pw = ::getpwnam(owner.c_str());
        ASSERT_NE(pw, nullptr);
        ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
    }
};

// Remote commands held until the test lets them go: each marks its start in a folder of its own,
// then waits for the gate to open (or the folder to go, when a test ends early). A test that must see
// others answer while they run waits until all have started, asks, then opens the gate; no clock
// decides which comes first.
struct RemoteGate {
    RemoteDir dir;
    explicit RemoteGate(const std::string& user) { RemoteDir::give(dir.path.string(), user); }
    std::string command(int n) const {
        return fmt::format("touch {0}/started-{1}; until [ -e {0}/open ] || [ ! -d {0} ]; do sleep 0.1; done; echo done",
                           dir.path.string(), n);
    }
    // Whether `n` commands have started.
    bool started(int n) const {
        return wait_until(
            [&] {
                int k = 0;
                for (const auto& e : std::filesystem::directory_iterator(dir.path))
                    k += e.path().filename().string().rfind("started-", 0) == 0;
                return k >= n;
            },
            std::chrono::seconds(120), std::chrono::milliseconds(50));
    }
    void open() const { std::ofstream(dir.path / "open").close(); }
};

inline std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Files named /tmp/.thb-* that belong to `user` and hold `content`: what a write of that content left
// behind. Other tests write through the same folder as the same user at the same time; their files
// in flight hold other bytes.
inline int temp_files_of(const std::string& user, const std::string& content) {
    struct passwd* pw = ::getpwnam(user.c_str());
    if (!pw) return -1;
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator("/tmp")) {
        if (e.path().filename().string().rfind(".thb-", 0) != 0) continue;
        struct stat sb {};
        if (::lstat(e.path().c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == pw->pw_uid &&
            slurp(e.path().string()) == content)
            ++n;
    }
    return n;
}

struct RemoteCommands : SshCommands {
    // A project over a local folder.
    std::string add_project(const std::filesystem::path& folder, const std::string& id = "p1") {
        auto db = st().db.lock();
        SQLite::Statement q(*db,
                            "INSERT INTO projects (id,name,path,created_at,updated_at) VALUES (?1,'app',?2,"
                            "'2026-01-01T00:00:00+00:00','2026-01-01T00:00:00+00:00')");
        q.bind(1, id);
        q.bind(2, folder.string());
        q.exec();
        return id;
    }
    int count(const std::string& sql) {
        auto db = st().db.lock();
        return db->execAndGet(sql).getInt();
    }
    // Activity rows with this message.
    int rows_saying(const std::string& message) {
        auto db = st().db.lock();
        SQLite::Statement q(*db, "SELECT count(*) FROM activity WHERE message=?1");
        q.bind(1, message);
        q.executeStep();
        return q.getColumn(0).getInt();
    }
};

}  // namespace th::test
