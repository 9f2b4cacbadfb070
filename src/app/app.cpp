#include "app/app.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/add_arg.hpp"
#include "bridge/http_server.hpp"
#include "platform/exe.hpp"
#include "shell/desktop.hpp"

namespace th::app {

namespace {

int usage(const char* why) {
    std::fprintf(stderr,
                 "tarnikhub: %s\nusage: tarnikhub [--add FOLDER]\n"
                 "       tarnikhub --serve [--port N] [--data-dir DIR] [--test-hooks] [--add FOLDER]\n",
                 why);
    return 2;
}

}  // namespace

int run(int argc, char** argv) {
    // Read the program path before anything can rename the running file.
    try {
        platform::current_exe();
    } catch (...) {
    }
    std::vector<std::string> args(argv, argv + argc);
    bool serve = false;
    for (size_t i = 1; i < args.size(); ++i) serve = serve || args[i] == "--serve";
    if (!serve) return shell::run_desktop(args);

    bridge::ServeOptions opts;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--port") {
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
            opts.data_dir = args[++i];
        } else if (a == "--test-hooks") {
            opts.test_hooks = true;
        }
    }
    opts.add_folder = parse_add_arg(args);
    return bridge::run_headless(opts);
}

}  // namespace th::app
