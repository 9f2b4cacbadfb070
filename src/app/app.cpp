#include "app/app.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/add_arg.hpp"
#include "app/instance.hpp"
#include "app/runtime.hpp"
#include "app/second_instance.hpp"
#include "bridge/http_server.hpp"
#include "core/json.hpp"
#include "core/product.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/exe.hpp"
#include "platform/memory.hpp"
#include "platform/restart.hpp"
#include "platform/single_instance.hpp"
#include "shell/desktop.hpp"

namespace th::app {

namespace {

// A launch's limits; with the test hooks, THB_TEST_LAUNCH_LIMITS ("<find ms>,<answer ms>") shortens
// them.
LaunchLimits launch_limits(bool test_hooks) {
    LaunchLimits l;
    const char* v = test_hooks ? std::getenv("THB_TEST_LAUNCH_LIMITS") : nullptr;
    if (!v) return l;
    unsigned long find = 0, answer = 0;
    if (std::sscanf(v, "%lu,%lu", &find, &answer) == 2 && find > 0 && answer > 0) {
        l.find_running = std::chrono::milliseconds(find);
        l.await_answer = std::chrono::milliseconds(answer);
    }
    return l;
}

constexpr const char* kUsage =
    "usage: tarnikhub [--add FOLDER]\n"
    "       tarnikhub --serve [--port N] [--data-dir DIR] [--add FOLDER]\n"
    "       tarnikhub --list-commands | --help | --version\n";

int usage(const char* why) {
    std::fprintf(stderr, "tarnikhub: %s\n%s(tarnikhub --help explains each argument)\n", why, kUsage);
    return 2;
}

// Needs no display, no data folder and no other instance.
int help() {
    std::printf(
        "%s %s: a developer's hub for local projects and the Linux servers they run on.\n\n%s\n"
        "Without --serve the desktop window opens; it needs a display. A second launch hands its --add\n"
        "folder to the running one and ends.\n\n"
        "  --add FOLDER     add FOLDER as a project, or open the project that already has it\n"
        "  --serve          headless: serve the page to a browser on 127.0.0.1 instead of opening a\n"
        "                   window (no display needed); prints the address to open, with its access key:\n"
        "                     TarnikHub listening on http://127.0.0.1:<port>/?token=<token>\n"
        "                   Ctrl+C stops it.\n"
        "  --port N         headless: listen on port N (default: any free port)\n"
        "  --data-dir DIR   headless: keep the database and everything else in DIR\n"
        "  --test-hooks     for the automated tests only; never for real work\n"
        "  --list-commands  print the name of every command the page can call\n"
        "  --help, -h       print this text\n"
        "  --version        print the version\n",
        std::string(product::kName).c_str(), std::string(product::kVersion).c_str(), kUsage);
    return 0;
}

int version() {
    std::printf("%s %s\n", std::string(product::kName).c_str(), std::string(product::kVersion).c_str());
    return 0;
}

// The process ends here even while tasks still wait on the network or a child process, without
// tearing down windows and web views one by one.
[[noreturn]] void finish(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

int list_commands() {
    Subsystems subs;
    CommandRegistry registry;
    register_all_commands(registry, subs);
    for (const auto& name : registry.names()) std::printf("%s\n", name.c_str());
    return 0;
}

// What a headless program answers a later launch: where it serves, without its key.
Json headless_answer(int port) {
    return Json{{"headless", fmt::format("http://127.0.0.1:{}/", port)}, {"port", port}};
}

// What the window answers a later launch, which then needs to say nothing: the window came forward.
Json desktop_answer() {
    return Json{{"desktop", true}};
}

// The answer to one launch: what runs here, and whether its folder was refused (too many wait).
std::string answer_for(Json answer, const HandedLaunch& launch) {
    if (launch.refused()) answer["refused"] = true;
    return answer.dump();
}

// A main window's page that starts anew has no handler for a handed-over folder until it asks for
// the pending one.
void watch_page_starts(bridge::Router& router, PendingFolder& pending) {
    router.on_page_start([&pending](const std::string& label) {
        if (label == product::kMainWindow) pending.page_started();
    });
}

// A page's event stream that was cut (a page that fell behind, a dropped connection), or a page that
// loaded again, may have taken questions of the assistant with it; the main window's new stream (or
// its new page) hears the ones still waiting.
void ask_again_on_stream_open(bridge::Router& router, ai::Approvals& approvals) {
    router.on_stream_open([&approvals](const std::string& label) {
        std::vector<bridge::Router::StandingEvent> out;
        if (label != product::kMainWindow) return out;
        for (auto& w : approvals.waiting())
            out.push_back({"ai-event", std::move(w.event), [&approvals, id = w.request_id] { return approvals.waits(id); }});
        return out;
    });
}

// Handed over by the program this one replaces after an update (headless only).
struct Handed {
    std::string token;
    int listen_fd = -1;
};

int run_headless(const std::vector<std::string>& args, const Handed& handed) {
    bridge::ServeOptions opts;
    opts.token = handed.token;
    opts.listen_fd = handed.listen_fd;
    SetupOptions setup_opts;
    for (size_t i = 2; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--add") {
            // Its value is a folder, whatever it looks like; one the page could not name is refused here.
            if (i + 1 >= args.size()) return usage("--add needs a folder");
            if (auto why = add_value_refusal(args[i + 1])) return usage(why->c_str());
            ++i;
        } else if (a == "--port") {
            if (i + 1 >= args.size()) return usage("--port needs a number");
            try {
                size_t used = 0;
                int port = std::stoi(args[i + 1], &used);
                if (used != args[i + 1].size() || port < 0 || port > 65535) throw std::out_of_range("port");
                opts.port = port;
            } catch (...) {
                return usage("--port needs a number from 0 to 65535");
            }
            ++i;
        } else if (a == "--data-dir") {
            if (i + 1 >= args.size() || args[i + 1].empty()) return usage("--data-dir needs a folder");
            setup_opts.data_dir = args[++i];
        } else if (a == "--test-hooks") {
            opts.test_hooks = true;
            setup_opts.test_hooks = true;
        } else {
            // A misspelt option would otherwise start the program on the defaults it was meant to change.
            return usage(("unknown argument: " + lossy_utf8(a)).c_str());
        }
    }
    setup_opts.add_folder = parse_add_arg(args);
    // A test that measures against the streams' pings sets how far apart they fall.
    if (const char* ping = std::getenv("THB_TEST_STREAM_PING_MS"); ping && opts.test_hooks && std::atoi(ping) > 0)
        opts.ping_ms = std::atoi(ping);

    // One program per data folder, and the port taken, before the database is opened: a program that
    // cannot serve touches nothing.
    std::filesystem::path data_dir;
    try {
        data_dir = setup_opts.data_dir ? *setup_opts.data_dir : default_data_folder();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
        return 1;
    }
    DataFolderClaim claim = claim_data_folder(args, data_dir, Mode::Headless, Claim::IfThere, launch_limits(opts.test_hooks));
    if (!claim.proceed) return claim.exit_code;

    std::unique_ptr<Runtime> rt;
    bridge::Router* router = nullptr;
    // A restart after an update comes back on the same listening socket with the same token: the
    // port is never free for another program to take, and the open page goes on where it was.
    opts.on_listening = [&rt, &router, &args, &claim](int port, int listen_fd, const std::string& token) {
        platform::RestartCommand cmd;
        cmd.args = relaunch_args(args, port);
        cmd.fds = {{bridge::kListenFdVariable, listen_fd}};
        cmd.secrets = {{bridge::kTokenFdVariable, token}};
        rt->subsystems().update.set_relaunch(std::move(cmd));
        // Later launches on this data folder are handled on the main loop, which runs from here on.
        // Each is told where this program serves (never with its key): a desktop launch has no window
        // to bring forward here.
        AppState& st = rt->state();
        PendingFolder& pending = rt->subsystems().pending;
        bridge::Router& r = *router;
        if (claim.guard)
            claim.guard->listen([&st, &pending, &r, answer = headless_answer(port)](platform::LaunchMessage m) {
                HandedLaunch launch = receive_launch(pending, m.args);
                st.exec.post_main([&st, &pending, &r, launch] {
                    on_second_instance(st, nullptr, pending, [&r] { return r.has_listener(product::kMainWindow); },
                                       launch);
                });
                return answer_for(answer, launch);
            });
    };
    bridge::HeadlessServer server(opts);
    if (!server.bind()) return 1;
    if (!claim.lock) {
        // The folder was not there before the port was taken: claimed now, as it is made.
        claim = claim_data_folder(args, data_dir, Mode::Headless, Claim::Create, launch_limits(opts.test_hooks));
        if (!claim.proceed) return claim.exit_code;
    }

    try {
        rt = std::make_unique<Runtime>(setup_opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
        return 1;
    }
    router = &rt->make_router(server.windows(), bridge::Transport::Headless);
    watch_page_starts(*router, rt->subsystems().pending);
    ask_again_on_stream_open(*router, rt->subsystems().ai.approvals);
    const int code = server.serve(*router);
    claim.guard.reset();  // its folder goes with it when it is one of its own
    finish(code);
}

int run_desktop(const std::vector<std::string>& args) {
    bool trace = false;
    for (const auto& a : args) trace = trace || a == "--test-hooks";
    // Refused before anything, also before it is handed to a running program.
    if (auto why = add_arg_refusal(args)) return usage(why->c_str());

    // A later launch only hands over its arguments; it builds no window, database or tray icon.
    std::filesystem::path data_dir;
    try {
        data_dir = default_data_folder();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
        return 1;
    }
    // Handed over without holding the folder: a launch that may yet find no display must never be
    // the program another launch meets there.
    DataFolderClaim claim = claim_data_folder(args, data_dir, Mode::Desktop, Claim::HandOverOnly, launch_limits(trace));
    if (!claim.proceed) return claim.exit_code;

    if (!shell::open_display()) {
        std::fprintf(stderr,
                     "error while running TarnikHub: cannot open the display\n"
                     "Without a display, start it headless and open the address it prints in a browser:\n"
                     "  tarnikhub --serve   (tarnikhub --help lists every argument)\n");
        return 1;
    }

    // Another launch may have taken the folder meanwhile: then this one is handed to it after all.
    claim = claim_data_folder(args, data_dir, Mode::Desktop, Claim::Create, launch_limits(trace));
    if (!claim.proceed) return claim.exit_code;

    std::unique_ptr<Runtime> rt;
    try {
        SetupOptions opts;
        opts.add_folder = parse_add_arg(args);
        rt = std::make_unique<Runtime>(opts);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
        return 1;
    }
    platform::RestartCommand relaunch;
    relaunch.args = relaunch_args(args, std::nullopt);
    rt->subsystems().update.set_relaunch(std::move(relaunch));

    auto desktop = shell::Desktop::create(rt->state(), trace);
    bridge::Router& router = rt->make_router(*desktop, bridge::Transport::Desktop);
    watch_page_starts(router, rt->subsystems().pending);
    ask_again_on_stream_open(router, rt->subsystems().ai.approvals);
    try {
        desktop->start(router);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
        return 1;
    }
    rt->subsystems().shell_host.set(desktop);
    if (claim.guard) {
        AppState& st = rt->state();
        std::weak_ptr<shell::Desktop> weak = desktop;
        PendingFolder& pending = rt->subsystems().pending;
        claim.guard->listen([&st, &pending, &router, weak](platform::LaunchMessage m) {
            HandedLaunch launch = receive_launch(pending, m.args);
            st.exec.post_main([&st, &pending, &router, weak, launch] {
                auto d = weak.lock();
                on_second_instance(st, d.get(), pending, [&router] { return router.has_listener(product::kMainWindow); },
                                   launch);
                if (d) d->trace("second launch handled");
            });
            return answer_for(desktop_answer(), launch);
        });
    }

    const int code = desktop->run();
    claim.guard.reset();  // its folder goes with it when it is one of its own
    finish(code);
}

}  // namespace

int run(int argc, char** argv) {
    // Read the program path before anything can rename the running file.
    try {
        platform::current_exe();
    } catch (...) {
    }
    // What a program restarted after an update is handed, taken at once, before any thread or child
    // process can see it.
    Handed handed;
    handed.token = platform::take_handed_secret(bridge::kTokenFdVariable).value_or("");
    handed.listen_fd = platform::take_handed_fd(bridge::kListenFdVariable);

    // Request bodies and replies of megabytes come and go on many threads (the server grew with every
    // flood round, the window with every page change, each keeping freed blocks in per-thread heaps).
    platform::map_large_blocks_apart();

    std::vector<std::string> args(argv, argv + argc);
    if (first_arg_is(args, "--help") || first_arg_is(args, "-h")) return help();
    if (first_arg_is(args, "--version")) return version();
    if (first_arg_is(args, "--list-commands")) return list_commands();
    if (first_arg_is(args, "--serve")) return run_headless(args, handed);
    if (handed.listen_fd >= 0) ::close(handed.listen_fd);
    return run_desktop(args);
}

}  // namespace th::app
