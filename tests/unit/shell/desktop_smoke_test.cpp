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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/tray.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 90s;  // generous: a cold WebKit start on a busy machine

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

class DesktopSmoke : public ::testing::Test {
protected:
    fs::path tmp;
    std::string display;
    pid_t xvfb = -1;
    std::vector<std::string> env;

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
        const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", nullptr};
        int rc = posix_spawnp(&xvfb, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        ASSERT_EQ(rc, 0);
        std::string got;
        char c;
        pollfd p{fds[0], POLLIN, 0};
        while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') got += c;
        ::close(fds[0]);
        if (!got.empty()) display = ":" + got;
    }

    // Starts the program (`exe`, the built one by default); its standard output goes to `out` (when given).
    pid_t launch(std::vector<std::string> args, const fs::path& out = {}, const std::string& exe = TH_EXE) {
        args.insert(args.begin(), exe);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string o = out.empty() ? std::string("/dev/null") : out.string();
        posix_spawn_file_actions_addopen(&fa, 1, o.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::string e = (tmp / "stderr.txt").string();
        posix_spawn_file_actions_addopen(&fa, 2, e.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        return rc == 0 ? pid : -1;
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

    void set_setting(const std::string& key, const std::string& value) {
        SQLite::Database db(db_file().string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(5000);
        SQLite::Statement q(db, "INSERT INTO settings (key, value) VALUES (?1, ?2) "
                                "ON CONFLICT(key) DO UPDATE SET value = ?2");
        q.bind(1, key);
        q.bind(2, value);
        q.exec();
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
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{first};

    // The page is served from the app's scheme under its policy and reaches a command.
    ASSERT_TRUE(traced(out, "page main loaded")) << slurp(out) << slurp(tmp / "stderr.txt");
    ASSERT_TRUE(traced(out, "command main shell_integration_status ok")) << slurp(out);
    ASSERT_TRUE(traced(out, "page main eval blocked")) << slurp(out);
    ASSERT_TRUE(traced(out, "page tray-menu loaded")) << slurp(out);
    ASSERT_TRUE(traced(out, "navigation refused https://example.invalid/away")) << slurp(out);
    ASSERT_TRUE(traced(out, "window main create_window error window operation create_window is not allowed"))
        << slurp(out);
    EXPECT_TRUE(fs::exists(db_file()));
    EXPECT_FALSE(fs::exists(db_file().parent_path() / "webview"));  // not portable
    EXPECT_EQ(count_activity("Installed version 1.5.3"), 1);
    ASSERT_TRUE(eventually([&] { return !windows(true).empty(); }));

    // A second launch hands over its folder and ends at once; the first instance's page gets it.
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

    // The page has had time to render by now.
    fs::create_directories(TH_BINARY_DIR "/artifacts");
    if (on_path("import")) {
        std::string shot = "DISPLAY=" + display + " import -window root " TH_BINARY_DIR "/artifacts/desktop-main.png";
        EXPECT_EQ(std::system(shot.c_str()), 0);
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
    ASSERT_TRUE(traced(out, "page tray-menu loaded")) << slurp(out);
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
