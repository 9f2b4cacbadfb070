// Placeholder until the desktop shell lands: the shell's own desktop.cpp replaces this file.
#include "shell/desktop.hpp"

#include <cstdio>

#include "app/add_arg.hpp"
#include "bridge/http_server.hpp"

namespace th::shell {

int run_desktop(const std::vector<std::string>& args) {
    std::fprintf(stderr, "TarnikHub: the desktop shell is not built in yet; running headless\n");
    bridge::ServeOptions opts;
    opts.add_folder = app::parse_add_arg(args);
    return bridge::run_headless(opts);
}

}  // namespace th::shell
