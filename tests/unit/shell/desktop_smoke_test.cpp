// The desktop program under Xvfb: start-up, the page and its commands over the WebKit transport, the
// second launch, close-to-tray and quitting. Runs inside scripts/with-services.sh (a private session
// bus); skips cleanly where Xvfb or that session is missing.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "core/migrations.hpp"
#include "shell/tray.hpp"
#include "../support/program_copy.hpp"
#include "../../stand-ins/ai_provider.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Generous: a cold WebKit start, or a page drawn in software, on a busy machine takes minutes.
constexpr auto kWait = 180s;

bool on_path(const char* prog) {
    std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) out += buf;
        ::pclose(f);
    }
    return out;
}

// Polls `pred` until it holds or the (generous) deadline passes.
template <class F>
bool eventually(F pred, std::chrono::seconds limit = kWait) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return pred();
}

std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit = kWait) {
    int status = 0;
    bool done = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!done) return std::nullopt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Sends WM_DELETE_WINDOW to a window, as a window manager's close button does. libX11 is loaded at run
// time (and its event laid out here: its header's macros clash with the test framework), so the test
// binary needs no extra link.
struct ClientMessage {
    int type;
    unsigned long serial;
    int send_event;
    void* display;
    unsigned long window;
    unsigned long message_type;
    int format;
    long l[5];
};
union XEventBytes {
    ClientMessage c;
    long pad[24];
};

bool request_close(const std::string& display, unsigned long window) {
    void* x = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x) return false;
    auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(x, "XOpenDisplay"));
    auto atom = reinterpret_cast<unsigned long (*)(void*, const char*, int)>(::dlsym(x, "XInternAtom"));
    auto send = reinterpret_cast<int (*)(void*, unsigned long, int, long, XEventBytes*)>(::dlsym(x, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(void*)>(::dlsym(x, "XFlush"));
    auto close = reinterpret_cast<int (*)(void*)>(::dlsym(x, "XCloseDisplay"));
    bool ok = false;
    if (open && atom && send && flush && close) {
        if (void* d = open(display.c_str())) {
            XEventBytes ev{};
            ev.c.type = 33;  // ClientMessage
            ev.c.window = window;
            ev.c.message_type = atom(d, "WM_PROTOCOLS", 0);
            ev.c.format = 32;
            ev.c.l[0] = static_cast<long>(atom(d, "WM_DELETE_WINDOW", 0));
            ev.c.l[1] = 0;  // CurrentTime
            ok = send(d, window, 0, 0, &ev) != 0;
            flush(d);
            close(d);
        }
    }
    ::dlclose(x);
    return ok;
}

// Kills the program when a test ends early without it having exited.
struct AppReaper {
    pid_t pid;
    ~AppReaper() {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Takes the X input focus from every window of the program (to no window at all: focus on the root
// window would follow the pointer back into the program), as switching to another application does.
bool focus_nothing(const std::string& display) {
    void* x = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x) return false;
    auto open = reinterpret_cast<void* (*)(const char*)>(::dlsym(x, "XOpenDisplay"));
    auto focus = reinterpret_cast<int (*)(void*, unsigned long, int, unsigned long)>(::dlsym(x, "XSetInputFocus"));
    auto close = reinterpret_cast<int (*)(void*)>(::dlsym(x, "XCloseDisplay"));
    bool ok = false;
    if (open && focus && close) {
        if (void* d = open(display.c_str())) {
            ok = focus(d, 0 /* None */, 0 /* RevertToNone */, 0 /* CurrentTime */) != 0;
            close(d);
        }
    }
    ::dlclose(x);
    return ok;
}

class DesktopSmoke : public ::testing::Test {
protected:
    fs::path tmp;
    std::string display;
    pid_t xvfb = -1;
    std::vector<std::string> env;
    std::string screen = "1920x1080x24";

    void SetUp() override {
        if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        if (!on_path("xdotool")) GTEST_SKIP() << "xdotool is not installed";
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs the private session of scripts/with-services.sh";
        std::string tmpl = (fs::temp_directory_path() / "thb-desk-XXXXXX").string();
        tmp = ::mkdtemp(tmpl.data());
        for (auto d : {"home", "runtime", "data", "config", "cache"}) fs::create_directories(tmp / d);
        fs::permissions(tmp / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        start_xvfb();
        ASSERT_FALSE(display.empty()) << "Xvfb did not report a display";

        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("DISPLAY=") ||
                v.starts_with("WAYLAND_DISPLAY="))
                continue;
            env.emplace_back(v);
        }
        env.push_back("HOME=" + (tmp / "home").string());
        env.push_back("XDG_RUNTIME_DIR=" + (tmp / "runtime").string());
        env.push_back("XDG_DATA_HOME=" + (tmp / "data").string());
        env.push_back("XDG_CONFIG_HOME=" + (tmp / "config").string());
        env.push_back("XDG_CACHE_HOME=" + (tmp / "cache").string());
        env.push_back("DISPLAY=" + display);
        env.push_back("NO_AT_BRIDGE=1");
        env.push_back("GSETTINGS_BACKEND=memory");
        data_dir = tmp / "data" / "com.tarnikhub.app";
    }

    void TearDown() override {
        if (xvfb > 0) {
            ::kill(xvfb, SIGTERM);
            ::waitpid(xvfb, nullptr, 0);
        }
        if (!tmp.empty()) {
            std::error_code ec;
            fs::remove_all(tmp, ec);
        }
    }

    void start_xvfb() {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp", nullptr};
        int rc = posix_spawnp(&xvfb, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        ASSERT_EQ(rc, 0);
        std::string got;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        const int limit_ms = static_cast<int>(std::chrono::milliseconds(kWait).count());
        while (::poll(&p, 1, limit_ms) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') got += c;
        ::close(fds[0]);
        if (!got.empty()) display = ":" + got;
    }

    // Starts the program (`exe`; by default the built one, linked into this test's folder); its
    // standard output goes to `out` (when given).
    pid_t launch(std::vector<std::string> args, const fs::path& out = {}, std::string exe = {}) {
        keep_update_check_local(data_dir);
        return spawn(std::move(args), env, out, tmp / "stderr.txt", std::move(exe));
    }

    // Starts the program with `environment`, its standard output appended to `out` and its errors to
    // `err` (each /dev/null when empty).
    pid_t spawn(std::vector<std::string> args, std::vector<std::string> environment, const fs::path& out,
                const fs::path& err, std::string exe = {}) {
        if (exe.empty()) exe = th::test::program_in(tmp / "bin");
        args.insert(args.begin(), exe);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string o = out.empty() ? std::string("/dev/null") : out.string();
        posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::string e = err.empty() ? std::string("/dev/null") : err.string();
        posix_spawn_file_actions_addopen(&fa, 2, e.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
    }

    // The fixture's environment with `name` set to `value` (removed when `value` is empty).
    std::vector<std::string> env_with(std::vector<std::string> base, const std::string& name, const std::string& value) {
        std::erase_if(base, [&](const std::string& kv) { return kv.starts_with(name + "="); });
        if (!value.empty()) base.push_back(name + "=" + value);
        return base;
    }

    // The fixture's environment for a user of its own under `root` (own home, data and runtime folders).
    std::vector<std::string> user_env(const fs::path& root) {
        for (auto d : {"home", "runtime", "data", "config", "cache"}) fs::create_directories(root / d);
        fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
        std::vector<std::string> e = env;
        for (auto [name, sub] : {std::pair{"HOME", "home"}, {"XDG_RUNTIME_DIR", "runtime"}, {"XDG_DATA_HOME", "data"},
                                 {"XDG_CONFIG_HOME", "config"}, {"XDG_CACHE_HOME", "cache"}})
            e = env_with(e, name, (root / sub).string());
        return e;
    }

    bool traced(const fs::path& out, const std::string& line) {
        return eventually([&] { return slurp(out).find("test-hook: " + line) != std::string::npos; });
    }

    std::string xdotool(const std::string& args) { return capture("DISPLAY=" + display + " xdotool " + args + " 2>/dev/null"); }

    struct Geometry {
        int x = 0, y = 0, w = 0, h = 0;
    };
    Geometry geometry(unsigned long id) {
        Geometry g;
        std::string t = xdotool("getwindowgeometry " + std::to_string(id));
        std::sscanf(t.c_str(), "Window %*u Position: %d,%d (screen: %*d) Geometry: %dx%d", &g.x, &g.y, &g.w, &g.h);
        return g;
    }

    // Windows by title; the tray icon's small window carries the program's title too, so `large`
    // tells the main window (large) from the icon (small).
    std::vector<unsigned long> windows(bool visible_only, const std::string& title = "^TarnikHub$",
                                       std::optional<bool> large = true) {
        std::vector<unsigned long> ids;
        std::istringstream in(xdotool(std::string("search ") + (visible_only ? "--onlyvisible " : "") + "--name '" +
                                      title + "'"));
        for (unsigned long id; in >> id;) {
            if (large && (geometry(id).w >= 200) != *large) continue;
            ids.push_back(id);
        }
        return ids;
    }

    fs::path data_dir = tmp / "data" / "com.tarnikhub.app";
    fs::path db_file() const { return data_dir / "tarnikhub.sqlite"; }

    int count_activity(const std::string& message) {
        SQLite::Database db(db_file().string(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        SQLite::Statement q(db, "SELECT count(*) FROM activity WHERE message = ?1");
        q.bind(1, message);
        q.executeStep();
        return q.getColumn(0).getInt();
    }

    // The page's silent update check runs a few seconds after start; a window left open that long
    // must not look up the built-in address. A closed loopback port keeps it on this machine.
    static void keep_update_check_local(const fs::path& data) {
        fs::create_directories(data);
        SQLite::Database db((data / "tarnikhub.sqlite").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db.setBusyTimeout(5000);
        th::migrate(db, th::app::migration_steps());
        SQLite::Statement q(db, "INSERT INTO settings (key, value) VALUES ('update.url', ?1) "
                                "ON CONFLICT(key) DO UPDATE SET value = ?1");
        q.bind(1, "https://127.0.0.1:9/update.json");
        q.exec();
    }

    // The paths of the projects in the database of the data folder `data`.
    static std::vector<std::string> project_paths(const fs::path& data) {
        std::vector<std::string> paths;
        SQLite::Database db((data / "tarnikhub.sqlite").string(), SQLite::OPEN_READONLY);
        db.setBusyTimeout(5000);
        SQLite::Statement q(db, "SELECT path FROM projects ORDER BY path");
        while (q.executeStep()) paths.push_back(q.getColumn(0).getString());
        return paths;
    }

    void set_setting(const std::string& key, const std::string& value) {
        SQLite::Database db(db_file().string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(5000);
        SQLite::Statement q(db, "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                                "ON CONFLICT(key) DO UPDATE SET value = ?2");
        q.bind(1, key);
        q.bind(2, value);
        q.exec();
    }

    // Has the main page run the script tests/fixtures/desktop/<fixture> (the program injects it with
    // --test-hooks), after a line that sets window.<config> to `cfg`.
    void drive_with(const std::string& fixture, const std::string& config, const nlohmann::json& cfg) {
        const fs::path script = tmp / fixture;
        std::ofstream(script) << "window." << config << " = " << cfg.dump() << ";\n"
                              << slurp(TH_SOURCE_DIR "/tests/fixtures/desktop/" + fixture);
        env.push_back("THB_TEST_PAGE_SCRIPT=" + script.string());
    }

    void close_main_window() {
        auto ids = windows(false);
        ASSERT_FALSE(ids.empty()) << "no main window";
        for (auto id : ids) ASSERT_TRUE(request_close(display, id));
    }
};

}  // namespace

TEST_F(DesktopSmoke, StartSecondLaunchCloseToTrayQuit) {
    const fs::path out = tmp / "first.txt";
    pid_t first = launch({"--test-hooks"}, out);
    ASSERT_GT(first, 0);
    AppReaper reap{first};

    // The page is served from the app's scheme under its policy and reaches a command.
    ASSERT_TRUE(traced(out, "page main loaded")) << slurp(out) << slurp(tmp / "stderr.txt");
    ASSERT_TRUE(traced(out, "command main shell_integration_status ok")) << slurp(out);
    ASSERT_TRUE(traced(out, "page main eval blocked")) << slurp(out);
    // The toolkit follows the page's theme (for what the page cannot style).
    EXPECT_TRUE(traced(out, "theme main ")) << slurp(out);
    ASSERT_TRUE(traced(out, "navigation refused https://example.invalid/away")) << slurp(out);
    // The tray's popup page is made on its first use only: nothing has opened it.
    EXPECT_EQ(slurp(out).find("page tray-menu"), std::string::npos) << slurp(out);
    ASSERT_TRUE(traced(out, "window main create_window error window operation create_window is not allowed"))
        << slurp(out);
    EXPECT_TRUE(fs::exists(db_file()));
    EXPECT_FALSE(fs::exists(db_file().parent_path() / "webview"));  // not portable
    EXPECT_EQ(count_activity("Installed version 1.5.3"), 1);
    ASSERT_TRUE(eventually([&] { return !windows(true).empty(); }));

    // A second launch hands over its folder and ends at once; the first instance's page gets it, as
    // an event once the page has asked for the pending folder (before that it waits as that folder).
    ASSERT_TRUE(traced(out, "command main cli_take_pending ok")) << slurp(out);
    const fs::path folder = tmp / "some project";
    fs::create_directories(folder);
    pid_t second = launch({"--add", folder.string()});
    ASSERT_GT(second, 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_exit(second), std::optional<int>(0));
    std::printf("second launch ended after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()));
    ASSERT_TRUE(traced(out, "event main cli-add-folder")) << slurp(out);
    // With the page's own bridge client running, the event reaches its handler.
    if (slurp(out).find("command main app_info") != std::string::npos) {
        EXPECT_TRUE(traced(out, "event main cli-add-folder delivered")) << slurp(out);
    }

    // The kept screenshot shows the rendered dashboard: taken once the page has painted it.
    ASSERT_TRUE(traced(out, "page main painted")) << slurp(out);
    fs::create_directories(TH_BINARY_DIR "/artifacts");
    if (on_path("import")) {
        std::string shot = "DISPLAY=" + display + " import -window root " TH_BINARY_DIR "/artifacts/desktop-main.png";
        EXPECT_EQ(std::system(shot.c_str()), 0);
    }

    // A right click on the page opens no menu of the web view's own (Back, Reload …).
    {
        auto shown = windows(true);
        ASSERT_FALSE(shown.empty());
        Geometry g = geometry(shown.at(0));
        xdotool("mousemove " + std::to_string(g.x + g.w / 2) + " " + std::to_string(g.y + g.h / 2));
        xdotool("click 3");
        EXPECT_TRUE(traced(out, "context menu main suppressed")) << slurp(out);
    }

    // Closing hides to the tray; a launch without arguments brings the window back.
    close_main_window();
    ASSERT_TRUE(traced(out, "window main hidden")) << slurp(out);
    EXPECT_TRUE(eventually([&] { return windows(true).empty(); }));
    EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // still running
    pid_t third = launch({});
    EXPECT_EQ(wait_exit(third), std::optional<int>(0));
    EXPECT_TRUE(eventually([&] { return !windows(true).empty(); }));

    // With close_to_tray = "false" closing the main window ends the program cleanly.
    set_setting("close_to_tray", "false");
    close_main_window();
    EXPECT_EQ(wait_exit(first), std::optional<int>(0)) << slurp(out) << slurp(tmp / "stderr.txt");
    reap.pid = -1;

    // A second start of the same version logs nothing new.
    const fs::path out2 = tmp / "again.txt";
    pid_t again = launch({"--test-hooks"}, out2);
    reap.pid = again;
    ASSERT_TRUE(traced(out2, "page main loaded")) << slurp(out2) << slurp(tmp / "stderr.txt");
    EXPECT_EQ(count_activity("Installed version 1.5.3"), 1);
    close_main_window();
    EXPECT_EQ(wait_exit(again), std::optional<int>(0));
    reap.pid = -1;
}

TEST_F(DesktopSmoke, PortableCopyKeepsItsWebProfileInItsDataFolder) {
    // A copy of the program with portable.txt beside it.
    const fs::path app = tmp / "app";
    fs::create_directories(app);
    fs::copy_file(TH_EXE, app / "tarnikhub");
    std::ofstream(app / "portable.txt").close();
    data_dir = app / "TarnikHub-data";

    const fs::path out = tmp / "portable.txt";
    pid_t pid = launch({"--test-hooks"}, out, (app / "tarnikhub").string());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(traced(out, "page main loaded")) << slurp(out) << slurp(tmp / "stderr.txt");
    EXPECT_TRUE(fs::exists(db_file()));
    EXPECT_TRUE(fs::is_directory(data_dir / "webview"));
    EXPECT_FALSE(fs::exists(tmp / "data" / "com.tarnikhub.app"));
    set_setting("close_to_tray", "false");
    close_main_window();
    auto code = wait_exit(pid);
    if (!code) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(code, std::optional<int>(0));
}

// "Open with" on folders while the window still starts: a launch with a folder, then three more at once
// (a file manager starts one for each folder chosen), however soon after the first (0 to 800 ms). Every
// folder is added. Whichever launch takes the data folder first is the window; the others hand their
// folders over and end. Each try runs as a user of its own (own home, data and runtime folders), a few
// side by side on the one display.
TEST_F(DesktopSmoke, AFolderHandedToAWindowThatIsStillLoadingIsAdded) {
    constexpr int kTries = 12;
    constexpr int kAtOnce = 4;
    constexpr int kFolders = 4;
    constexpr int kLatestMs = 800;
    struct Session {
        fs::path root, data;
        std::vector<std::string> folders, env;
        std::vector<pid_t> pids;
        std::vector<int> ended;  // the exit codes of those that handed over
    };
    std::vector<Session> sessions(kTries);
    for (int i = 0; i < kTries; ++i) {
        Session& s = sessions[i];
        s.root = tmp / ("user" + std::to_string(i));
        s.env = user_env(s.root);
        s.data = s.root / "data" / "com.tarnikhub.app";
        keep_update_check_local(s.data);
        for (int f = 0; f < kFolders; ++f) {
            s.folders.push_back((s.root / ("project " + std::to_string(f))).string());
            fs::create_directories(s.folders.back());
        }
    }
    auto added = [](const Session& s) {
        try {
            return project_paths(s.data) == s.folders;  // both in the order of their paths
        } catch (const std::exception&) {
            return false;  // the program is still making its tables
        }
    };
    auto delay_ms = [&](int i) { return kLatestMs * i / (kTries - 1); };

    const std::string exe = th::test::program_in(tmp / "bin");  // made once, not by the threads at once
    const auto started = std::chrono::steady_clock::now();
    for (int from = 0; from < kTries; from += kAtOnce) {
        const int to = std::min(from + kAtOnce, kTries);
        std::vector<std::thread> tries;
        for (int i = from; i < to; ++i)
            tries.emplace_back([&, i] {
                Session& s = sessions[i];
                const fs::path err = s.root / "stderr.txt";
                s.pids.push_back(spawn({"--add", s.folders[0]}, s.env, {}, err, exe));
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(i)));
                for (int f = 1; f < kFolders; ++f) s.pids.push_back(spawn({"--add", s.folders[f]}, s.env, {}, err, exe));
                // All but the window end.
                eventually([&] {
                    for (pid_t& pid : s.pids) {
                        int status = 0;
                        if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) continue;
                        s.ended.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                        pid = -1;
                    }
                    return s.ended.size() >= kFolders - 1;
                });
            });
        for (auto& t : tries) t.join();
        std::vector<std::unique_ptr<AppReaper>> reapers;
        for (int i = from; i < to; ++i)
            for (pid_t pid : sessions[i].pids) reapers.emplace_back(new AppReaper{pid});
        for (int i = from; i < to; ++i)
            EXPECT_EQ(sessions[i].ended, std::vector<int>(kFolders - 1, 0)) << "try " << i << "\n"
                                                                           << slurp(sessions[i].root / "stderr.txt");
        const bool all = eventually([&] {
            for (int i = from; i < to; ++i)
                if (!added(sessions[i])) return false;
            return true;
        });
        for (int i = from; i < to; ++i) {
            const Session& s = sessions[i];
            EXPECT_TRUE(added(s)) << "try " << i << " (the three " << delay_ms(i) << " ms after the first): "
                                  << ::testing::PrintToString(project_paths(s.data)) << "\n"
                                  << slurp(s.root / "stderr.txt");
        }
        ASSERT_TRUE(all);
    }
    std::printf("%d tries of %d launches with a folder, %d tries at a time, took %lld s\n", kTries, kFolders, kAtOnce,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
}

// "Open with" on many folders at once while the program hangs (frozen), more launches than its queue of
// launches holds, and the program ended 20 s later (kill -9, or SIGTERM taken once it goes on), long
// after the launches stopped looking for a program that is still starting. Every folder reaches the
// program one of the launches then makes: the window adds them all as projects, a headless program
// keeps them all for its page. Each case runs as a user of its own, side by side on the one display.
TEST_F(DesktopSmoke, EveryLaunchAgainstAFrozenProgramIsServedWhenItEnds) {
    struct Case {
        bool desktop;
        int signal;
        int launches;
    };
    const std::vector<Case> cases = {
        {true, SIGKILL, 30}, {true, SIGTERM, 30}, {false, SIGKILL, 40}, {false, SIGTERM, 40}};
    const std::string exe = th::test::program_in(tmp / "bin");  // made once, not by the threads at once
    auto run = [&](int n, const Case& c) -> std::string {
        const std::string name =
            fmt::format("{} launches, {}, {}:", c.launches, c.desktop ? "desktop" : "headless",
                        c.signal == SIGKILL ? "kill -9" : "SIGTERM");
        const fs::path root = tmp / ("frozen" + std::to_string(n));
        const std::vector<std::string> user = user_env(root);
        const fs::path data = root / "data" / "com.tarnikhub.app";
        keep_update_check_local(data);
        auto args = [&](std::vector<std::string> a) {
            if (!c.desktop) a.insert(a.begin(), {"--serve", "--data-dir", data.string()});
            return a;
        };
        const fs::path first_out = root / "first.txt";
        AppReaper first{spawn(args({"--test-hooks"}), user, first_out, root / "first-err.txt", exe)};
        const std::string ready = c.desktop ? "test-hook: page main loaded" : "TarnikHub listening on";
        if (!eventually([&] { return slurp(first_out).find(ready) != std::string::npos; }))
            return name + " the first program did not start: " + slurp(root / "first-err.txt");
        ::kill(first.pid, SIGSTOP);

        std::vector<std::string> folders;
        std::vector<std::unique_ptr<AppReaper>> launches;
        auto out = [&](int i) { return root / fmt::format("launch{}.txt", i); };
        auto err = [&](int i) { return root / fmt::format("launch{}-err.txt", i); };
        for (int i = 0; i < c.launches; ++i) {
            folders.push_back((root / fmt::format("project {:02}", i)).string());
            fs::create_directories(folders.back());
            launches.emplace_back(
                new AppReaper{spawn(args({"--add", folders.back()}), user, out(i), err(i), exe)});
        }
        std::this_thread::sleep_for(20s);
        ::kill(first.pid, c.signal);
        if (c.signal == SIGTERM) ::kill(first.pid, SIGCONT);
        ::waitpid(first.pid, nullptr, 0);
        first.pid = -1;

        // All but the one that holds the data folder now end, each once it handed its folder over.
        std::string failed;
        int ended = 0;
        eventually([&] {
            for (int i = 0; i < c.launches; ++i) {
                int status = 0;
                pid_t& pid = launches[i]->pid;
                if (pid <= 0 || ::waitpid(pid, &status, WNOHANG) != pid) continue;
                pid = -1;
                ++ended;
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    failed += fmt::format("\n  {} ended with {}: {}", folders[i], status, slurp(err(i)));
            }
            return ended >= c.launches - 1;
        });
        if (ended != c.launches - 1)
            failed += fmt::format("\n  {} launches ended, not {}", ended, c.launches - 1);
        std::vector<std::string> arrived;
        if (c.desktop) {
            eventually([&] {
                try {
                    arrived = project_paths(data);
                } catch (const std::exception&) {
                    return false;  // the program is still making its tables
                }
                return arrived == folders;  // both in the order of their paths
            });
        } else {
            // The one still running serves; its page takes them one a call.
            std::smatch m;
            std::string said;
            const std::regex listening(
                R"(TarnikHub listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
            for (int i = 0; i < c.launches && m.empty(); ++i) {
                if (launches[i]->pid <= 0) continue;
                said = slurp(out(i));
                std::regex_search(said, m, listening);
            }
            if (m.empty()) return name + " no launch serves" + failed;
            httplib::Client client("127.0.0.1", std::stoi(m[1]));
            client.set_read_timeout(60);
            for (int i = 0; i <= c.launches; ++i) {
                auto r = client.Post("/ipc/cli_take_pending", {{"Authorization", "Bearer " + m[2].str()}},
                                     "{}", "application/json");
                if (!r || r->status != 200) return name + " the page cannot take the folders" + failed;
                const auto taken = nlohmann::json::parse(r->body);
                if (!taken.is_string()) break;
                arrived.push_back(taken.get<std::string>());
            }
            std::sort(arrived.begin(), arrived.end());
        }
        if (arrived != folders)
            failed += fmt::format("\n  {} of {} folders arrived: {}", arrived.size(), folders.size(),
                                  ::testing::PrintToString(arrived));
        return failed.empty() ? "" : name + failed;
    };
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::future<std::string>> runs;
    for (std::size_t i = 0; i < cases.size(); ++i)
        runs.push_back(std::async(std::launch::async, [&, i] { return run(int(i), cases[i]); }));
    for (auto& r : runs) EXPECT_EQ(r.get(), "");
    std::printf("%zu cases took %lld s\n", cases.size(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count()));
}

// The window and a headless program on one data folder, each with a runtime folder of its own (or
// none): whichever starts second hands its folder over or ends, in words that fit what runs.
TEST_F(DesktopSmoke, OneProgramPerDataFolderWhateverTheRuntimeFolder) {
    auto runtime = [&](const std::string& name) {
        const fs::path r = tmp / name;
        fs::create_directories(r);
        fs::permissions(r, fs::perms::owner_all, fs::perm_options::replace);
        return env_with(env, "XDG_RUNTIME_DIR", r.string());
    };
    const std::string data = data_dir.string();
    const fs::path out = tmp / "desktop.txt";
    pid_t desktop = launch({"--test-hooks"}, out);
    ASSERT_GT(desktop, 0);
    AppReaper reap{desktop};
    ASSERT_TRUE(traced(out, "page main loaded")) << slurp(out) << slurp(tmp / "stderr.txt");

    // A headless program: it does not serve, and is not sent to an address the window never printed.
    const fs::path err = tmp / "second-err.txt", said = tmp / "second-out.txt";
    pid_t headless = spawn({"--serve", "--data-dir", data}, runtime("runtime2"), said, err);
    AppReaper reap_headless{headless};
    EXPECT_EQ(wait_exit(headless), std::optional<int>(1)) << slurp(said);
    reap_headless.pid = -1;
    EXPECT_NE(slurp(err).find("TarnikHub already runs on the data folder " + data + " in its desktop window"),
              std::string::npos)
        << slurp(err);
    EXPECT_EQ(slurp(err).find("address"), std::string::npos) << slurp(err);
    EXPECT_EQ(slurp(said).find("listening"), std::string::npos) << slurp(said);

    // With a folder, from a headless launch without a runtime folder and from a desktop launch with
    // one of its own: both reach the window, which adds them.
    const fs::path one = tmp / "from headless", two = tmp / "from desktop";
    fs::create_directories(one);
    fs::create_directories(two);
    pid_t handing = spawn({"--serve", "--data-dir", data, "--add", one.string()}, env_with(env, "XDG_RUNTIME_DIR", ""),
                          said, err);
    AppReaper reap_handing{handing};
    EXPECT_EQ(wait_exit(handing), std::optional<int>(0)) << slurp(err);
    reap_handing.pid = -1;
    EXPECT_NE(slurp(said).find("the folder " + one.string() + " was handed to it"), std::string::npos) << slurp(said);
    pid_t second = spawn({"--add", two.string()}, runtime("runtime3"), {}, err);
    AppReaper reap_second{second};
    EXPECT_EQ(wait_exit(second), std::optional<int>(0)) << slurp(err);
    reap_second.pid = -1;
    const std::vector<std::string> both{two.string(), one.string()};  // in the order of their paths
    EXPECT_TRUE(eventually([&] {
        try {
            return project_paths(data_dir) == both;
        } catch (const std::exception&) {
            return false;
        }
    })) << ::testing::PrintToString(project_paths(data_dir));
    ::kill(desktop, SIGKILL);
    ::waitpid(desktop, nullptr, 0);
    reap.pid = -1;

    // The other order: the window, started beside a headless program on its folder, is told where
    // that one serves.
    const fs::path served_out = tmp / "headless.txt";
    pid_t served = spawn({"--serve", "--data-dir", data}, runtime("runtime2"), served_out, err);
    AppReaper reap_served{served};
    ASSERT_TRUE(eventually([&] { return slurp(served_out).find("listening on") != std::string::npos; }))
        << slurp(err);
    const fs::path late_err = tmp / "late-err.txt";
    pid_t late = spawn({}, env, {}, late_err);
    AppReaper reap_late{late};
    EXPECT_EQ(wait_exit(late), std::optional<int>(0)) << slurp(late_err);
    reap_late.pid = -1;
    EXPECT_NE(slurp(late_err).find("TarnikHub already runs headless on port"), std::string::npos) << slurp(late_err);
}

TEST_F(DesktopSmoke, TrayIconClicksAndPopup) {
    if (!on_path("trayer")) GTEST_SKIP() << "trayer (a tray to embed the icon in) is not installed";
    pid_t tray = -1;
    {
        std::vector<std::string> a = {"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel",
                                      "--width", "100", "--heighttype", "pixel", "--height", "32"};
        std::vector<char*> argv, envp;
        for (auto& x : a) argv.push_back(x.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        ASSERT_EQ(posix_spawnp(&tray, "trayer", &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap_tray{tray};
    ASSERT_TRUE(eventually([&] { return !xdotool("search --name '^panel$'").empty(); }));

    const fs::path out = tmp / "tray.txt";
    Reaper reap_app{launch({"--test-hooks"}, out)};
    ASSERT_TRUE(traced(out, "page main loaded")) << slurp(out) << slurp(tmp / "stderr.txt");
    std::vector<unsigned long> icon;
    ASSERT_TRUE(eventually([&] { return !(icon = windows(true, "^TarnikHub$", false)).empty(); }));

    // Without a window manager the last mapped window is on top: lift the tray over the main window
    // before each click, then click the middle of the icon.
    auto click_icon = [&](int button) {
        std::istringstream panels(xdotool("search --name '^panel$'"));
        for (unsigned long id; panels >> id;) xdotool("windowraise " + std::to_string(id));
        Geometry g = geometry(icon[0]);
        xdotool("mousemove " + std::to_string(g.x + g.w / 2) + " " + std::to_string(g.y + g.h / 2));
        xdotool("click " + std::to_string(button));
        return std::make_pair(g.x + g.w / 2, g.y + g.h / 2);
    };
    ASSERT_FALSE(windows(true).empty());
    click_icon(1);  // visible and not minimised: hides
    EXPECT_TRUE(eventually([&] { return windows(true).empty(); }));
    click_icon(1);  // hidden: shows
    EXPECT_TRUE(eventually([&] { return !windows(true).empty(); }));

    // A right click opens the popup next to the pointer, as the placement rule says for this screen.
    auto [px, py] = click_icon(3);
    std::vector<unsigned long> popup;
    ASSERT_TRUE(eventually([&] { return !(popup = windows(true, "^TarnikHub menu$", std::nullopt)).empty(); }));
    // The popup's page is made on this first use, not at start.
    EXPECT_TRUE(traced(out, "page tray-menu loaded")) << slurp(out);
    EXPECT_TRUE(traced(out, "event tray-menu tray-menu-show")) << slurp(out);
    const auto want = th::shell::place_tray_popup(px, py, {1.0, 0, 0, 1920, 1080});
    EXPECT_TRUE(eventually([&] {
        Geometry g = geometry(popup[0]);
        return g.x == want.x && g.y == want.y && g.w == int(want.width) && g.h == int(want.height);
    })) << geometry(popup[0]).x << "," << geometry(popup[0]).y;

    // Losing the focus hides it.
    xdotool("windowfocus " + std::to_string(windows(true).at(0)));
    EXPECT_TRUE(eventually([&] { return windows(true, "^TarnikHub menu$", std::nullopt).empty(); }));
}

namespace {

class DesktopSmallScreen : public DesktopSmoke {
protected:
    void SetUp() override {
        screen = "1366x768x24";
        DesktopSmoke::SetUp();
    }

    struct Probe {
        int running = -1, frames = -1;
        bool still = false, visible = false, focus = false;
        std::string names;
    };
    // The main page's reports after byte `from` of the trace.
    std::vector<Probe> probes(const fs::path& out, size_t from) {
        std::vector<Probe> list;
        std::istringstream in(slurp(out).substr(std::min(from, slurp(out).size())));
        const std::string tag = "test-hook: probe main ";
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with(tag)) continue;
            auto j = nlohmann::json::parse(line.substr(tag.size()), nullptr, false);
            if (!j.is_object()) continue;
            Probe p;
            p.running = j.value("running", -1);
            p.frames = j.value("frames", -1);
            p.still = j.value("still", false);
            p.visible = j.value("visible", false);
            p.focus = j.value("focus", false);
            p.names = j.value("names", nlohmann::json::array()).dump();
            list.push_back(p);
        }
        return list;
    }
    // Three reports in a row (several seconds) with nothing running and no frame asked for.
    bool goes_still(const fs::path& out, size_t from) {
        return eventually([&] {
            auto l = probes(out, from);
            int run = 0;
            for (const auto& p : l) run = (p.running == 0 && p.frames == 0 && p.still) ? run + 1 : 0;
            return run >= 3;
        });
    }
    // In front and untouched: three reports in a row, after the last input's rest has begun, with
    // nothing running and no frame asked for.
    bool rests(const fs::path& out, size_t from) {
        return eventually(
            [&] {
                int run = 0;
                for (const auto& p : probes(out, from))
                    run = (p.running == 0 && p.frames == 0 && !p.still && p.focus) ? run + 1 : 0;
                return run >= 3;
            },
            kWait);
    }
    bool drifts(const fs::path& out, size_t from) {
        return eventually([&] {
            for (const auto& p : probes(out, from))
                if (!p.still && p.running > 0 && p.names.find("thb-drift") != std::string::npos) return true;
            return false;
        });
    }
};

}  // namespace

TEST_F(DesktopSmallScreen, WholeWindowFitsAndThePageGoesStillWhenNobodyLooks) {
    const fs::path out = tmp / "still.txt";
    pid_t pid = launch({"--test-hooks"}, out);
    ASSERT_GT(pid, 0);
    AppReaper reap{pid};
    ASSERT_TRUE(traced(out, "page main painted")) << slurp(out) << slurp(tmp / "stderr.txt");

    // On a 1366 x 768 screen the whole window is on it.
    std::vector<unsigned long> shown;
    ASSERT_TRUE(eventually([&] { return !(shown = windows(true)).empty(); }));
    const unsigned long id = shown.at(0);
    Geometry g = geometry(id);
    EXPECT_GE(g.x, 0);
    EXPECT_GE(g.y, 0);
    EXPECT_LE(g.x + g.w, 1366);
    EXPECT_LE(g.y + g.h, 768);
    EXPECT_GE(g.w, 1100);
    EXPECT_GE(g.h, 700);

    auto mark = [&] { return slurp(out).size(); };
    // In front and in use: the drift rests in a window nobody touches, so the pointer moves over it.
    int nudge = 0;
    auto focus_main = [&] {
        xdotool("windowfocus --sync " + std::to_string(id));
        xdotool("mousemove --window " + std::to_string(id) + " " + std::to_string(300 + (++nudge % 2) * 20) + " 300");
    };

    // Shown, focused and in use, the background drifts.
    focus_main();
    EXPECT_TRUE(drifts(out, mark())) << slurp(out);

    // Another application in front: still.
    size_t from = mark();
    ASSERT_TRUE(focus_nothing(display));
    EXPECT_TRUE(goes_still(out, from)) << slurp(out).substr(from);
    focus_main();
    EXPECT_TRUE(drifts(out, mark())) << slurp(out);

    // Minimised (a window manager unmaps an iconified window): still.
    from = mark();
    xdotool("windowunmap --sync " + std::to_string(id));
    EXPECT_TRUE(goes_still(out, from)) << slurp(out).substr(from);
    xdotool("windowmap --sync " + std::to_string(id));
    focus_main();
    EXPECT_TRUE(drifts(out, mark())) << slurp(out);

    // Hidden to the tray: still; shown again by a second launch, it drifts again.
    from = mark();
    close_main_window();
    ASSERT_TRUE(traced(out, "window main hidden")) << slurp(out);
    EXPECT_TRUE(goes_still(out, from)) << slurp(out).substr(from);
    pid_t again = launch({});
    EXPECT_EQ(wait_exit(again), std::optional<int>(0));
    ASSERT_TRUE(eventually([&] { return !windows(true).empty(); }));
    focus_main();
    EXPECT_TRUE(drifts(out, mark())) << slurp(out);

    // Left in front with nobody touching it, it rests; the pointer wakes it.
    from = mark();
    EXPECT_TRUE(rests(out, from)) << slurp(out).substr(from);
    from = mark();
    xdotool("mousemove --window " + std::to_string(id) + " 500 400");
    EXPECT_TRUE(drifts(out, from)) << slurp(out).substr(from);

    set_setting("close_to_tray", "false");
    close_main_window();
    EXPECT_EQ(wait_exit(pid), std::optional<int>(0));
    reap.pid = -1;
}

namespace {

// The report lines of the page driver (tests/fixtures/desktop/drive.js) after byte `from`.
std::vector<nlohmann::json> drive_reports(const std::string& trace, const std::string& kind) {
    std::vector<nlohmann::json> list;
    std::istringstream in(trace);
    const std::string tag = "test-hook: probe main ";
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with(tag)) continue;
        auto j = nlohmann::json::parse(line.substr(tag.size()), nullptr, false);
        if (j.is_object() && j.value("drive", "") == kind) list.push_back(j);
    }
    return list;
}

// The last report of `kind` in the trace `out`, once there is one; none when the page reported an
// error, the program ended (`alive` says no) or `limit` passed first.
std::optional<nlohmann::json> await_report(const fs::path& out, const std::string& kind, std::chrono::seconds limit,
                                           const std::function<bool()>& alive) {
    std::optional<nlohmann::json> got;
    eventually(
        [&] {
            const std::string trace = slurp(out);
            auto l = drive_reports(trace, kind);
            if (!l.empty()) got = l.back();
            return got.has_value() || !drive_reports(trace, "error").empty() || !alive();
        },
        limit);
    return got;
}

// The program's trace lines about each request the page driver saw no answer to (its report names
// them "<name> #<id>"): whether the request arrived, which way its answer went and whether that
// reached the page.
std::string request_trails(const std::string& trace, const nlohmann::json& open) {
    std::string out;
    for (const auto& o : open) {
        const std::string entry = o.is_string() ? o.get<std::string>() : o.dump();
        const auto hash = entry.rfind(" #");
        if (hash == std::string::npos) continue;
        const std::string raw = entry.substr(hash + 2);
        const bool numeric = !raw.empty() && raw.find_first_not_of("0123456789") == std::string::npos;
        const std::string tag = " main " + (numeric ? raw : nlohmann::json(raw).dump()) + " ";
        out += entry + ":\n";
        std::istringstream in(trace);
        for (std::string line; std::getline(in, line);)
            if ((line + " ").find(tag) != std::string::npos) out += "  " + line + "\n";
    }
    return out;
}

}  // namespace

// Clicking through the sidebar as fast as the page takes it with 50 projects, scans sending bursts
// of events and forced garbage collections while answers are on their way: the program stays up and
// the page gets an answer to every request. Then, with the page quiet, an answer that comes 15 s
// after its request (WebKit has dropped its script context meanwhile) still reaches the page.
TEST_F(DesktopSmoke, SidebarClickingWithCollectionsAnswersEveryRequest) {
    const fs::path root = tmp / "projects";
    for (int i = 0; i < 50; ++i) {
        fs::create_directories(root / ("p" + std::to_string(i)));
        std::ofstream(root / ("p" + std::to_string(i)) / "package.json") << R"({"name":"p","scripts":{"dev":"vite"}})";
    }
    // A fixed storm: every sidebar page entered and left a few times, each click with three more
    // requests, a collection every 4 clicks and a scan every 7, whatever the machine's speed. Under
    // heavy load a click in a software-drawn window takes seconds, so only the whole is bounded.
    constexpr int kClicks = 30;
    const nlohmann::json cfg = {{"root", root.string()}, {"projects", 50},    {"clicks", kClicks},    {"interval", 100},
                                {"gcEvery", 4},          {"scanEvery", 7},    {"extraPerClick", 3},   {"lateMs", 15000}};
    drive_with("drive.js", "__thbDriveConfig", cfg);

    const fs::path out = tmp / "storm.txt";
    pid_t pid = launch({"--test-hooks"}, out);
    ASSERT_GT(pid, 0);
    AppReaper reap{pid};
    auto alive = [&] { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
    auto report = [&](const std::string& kind, std::chrono::seconds limit) { return await_report(out, kind, limit, alive); };
    auto why = [&] {
        std::string progress;
        for (const auto& p : drive_reports(slurp(out), "progress")) progress += p.dump() + "\n";
        const std::string t = slurp(out);
        return progress + t.substr(t.size() > 3000 ? t.size() - 3000 : 0) + slurp(tmp / "stderr.txt");
    };

    auto projects = report("projects", kWait);
    ASSERT_TRUE(projects) << why();
    EXPECT_EQ(projects->value("n", 0), 50);

    auto clicks = report("clicks", 480s);
    if (!clicks) {
        // The last progress report names the requests still open then: follow them in the trace.
        const auto progress = drive_reports(slurp(out), "progress");
        const std::string trails =
            progress.empty() ? "" : request_trails(slurp(out), progress.back().value("open", nlohmann::json::array()));
        FAIL() << "the program ended or the page stopped: " << why() << "\n" << trails;
    }
    EXPECT_TRUE(alive());
    EXPECT_GE(clicks->value("pages", nlohmann::json::array()).size(), 5u) << clicks->dump();
    EXPECT_EQ(clicks->value("clicks", 0), kClicks) << clicks->dump();
    EXPECT_GE(clicks->value("sent", 0), 3 * kClicks) << clicks->dump();
    const std::string trace = slurp(out);
    EXPECT_EQ(clicks->value("answered", -1), clicks->value("sent", 0))
        << clicks->dump() << "\n"
        << request_trails(trace, clicks->value("open", nlohmann::json::array()));
    EXPECT_EQ(clicks->value("bridgeErrors", nlohmann::json::array()).size(), 0u) << clicks->dump();
    EXPECT_GT(clicks->value("collections", 0), 0) << clicks->dump();
    EXPECT_NE(trace.find("test main gc ok"), std::string::npos);
    EXPECT_NE(trace.find("event main scan-progress delivered"), std::string::npos);

    auto late = report("late", kWait);
    ASSERT_TRUE(late) << why();
    EXPECT_EQ(late->value("value", ""), R"({"delayed":true})") << late->dump();
    EXPECT_TRUE(traced(out, "reply main \"late\" delivered")) << why();
    EXPECT_TRUE(alive());

    set_setting("close_to_tray", "false");
    close_main_window();
    EXPECT_EQ(wait_exit(pid), std::optional<int>(0)) << why();
    reap.pid = -1;
}

// The assistant waits on a write question in the desktop window, and the page is reloaded: the
// question shows again, once, with the turn busy and its Stop; Allow writes the file once and the
// turn ends.
TEST_F(DesktopSmoke, AQuestionTheAssistantWaitsOnIsAskedAgainAfterAReload) {
    th::test::StandInProvider model;
    auto sse = [](const nlohmann::json& delta) {
        th::test::ProviderReply r;
        r.sse_events = {nlohmann::json{{"choices", {{{"delta", delta}}}}}.dump(), "[DONE]"};
        return r;
    };
    const nlohmann::json args = {{"path", "asked.txt"}, {"content", "written once\n"}};
    model.expect("POST", "/v1/chat/completions",
                 sse({{"tool_calls",
                       {{{"index", 0}, {"id", "call_1"}, {"type", "function"},
                         {"function", {{"name", "write_file"}, {"arguments", args.dump()}}}}}}}));
    model.expect("POST", "/v1/chat/completions", sse({{"content", "Written."}}));

    const fs::path project = tmp / "project";
    fs::create_directories(project);
    std::ofstream(project / "package.json") << R"({"name":"asked"})";
    const nlohmann::json cfg = {{"base", model.base()}, {"project", project.string()}, {"file", "asked.txt"}};
    drive_with("waiting-question.js", "__thbQuestionConfig", cfg);

    const fs::path out = tmp / "question.txt";
    pid_t pid = launch({"--test-hooks"}, out);
    ASSERT_GT(pid, 0);
    AppReaper reap{pid};
    auto alive = [&] { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
    // The trace without the page's frame probes.
    auto why = [&] {
        std::istringstream in(slurp(out));
        std::string t;
        for (std::string line; std::getline(in, line);)
            if (!line.starts_with("test-hook: probe main {\"running\"")) t += line + "\n";
        return t.substr(t.size() > 6000 ? t.size() - 6000 : 0) + slurp(tmp / "stderr.txt");
    };
    auto report = [&](const std::string& kind) { return await_report(out, kind, 180s, alive); };

    auto asked = report("asked");
    ASSERT_TRUE(asked) << why();
    EXPECT_EQ(asked->value("cards", 0), 1);
    auto shown = report("shown");
    ASSERT_TRUE(shown) << why();
    EXPECT_EQ(shown->value("cards", 0), 1) << shown->dump() << "\n" << why();
    EXPECT_EQ(shown->value("stop", 0), 1) << shown->dump();
    EXPECT_EQ(shown->value("send", -1), 0) << shown->dump();
    auto ended = report("ended");
    ASSERT_TRUE(ended) << why();
    EXPECT_TRUE(ended->value("ended", false)) << ended->dump();
    EXPECT_EQ(slurp(project / "asked.txt"), "written once\n");
    // The model was asked twice, the second time with the tool's result; nothing else was said to it
    // (the page's look-ups of the model list aside).
    const auto asked_model = model.requests();
    EXPECT_EQ(std::count_if(asked_model.begin(), asked_model.end(),
                            [](const auto& r) { return r.path == "/v1/chat/completions"; }),
              2);
    for (const auto& u : model.unexpected()) EXPECT_EQ(u, "GET /v1/models");
    EXPECT_EQ(drive_reports(slurp(out), "reloaded").size(), 1u);

    set_setting("close_to_tray", "false");
    close_main_window();
    EXPECT_EQ(wait_exit(pid), std::optional<int>(0)) << why();
    reap.pid = -1;
}
