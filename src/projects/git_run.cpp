#include "projects/git_run.hpp"

#include <map>
#include <string_view>

#include "core/error.hpp"

namespace th::projects {

namespace {

const std::map<std::string, std::string>& git_env() {
    // A credential prompt on a terminal nobody watches would hang the run until its time-out.
    static const std::map<std::string, std::string> env{{"GIT_TERMINAL_PROMPT", "0"}};
    return env;
}

// Names of the filter drivers defined in any config git reads for `cwd` ("filter.<name>.<key>").
std::vector<std::string> filter_names(const std::filesystem::path& cwd, std::chrono::milliseconds timeout) {
    std::vector<std::string> names;
    ProcOutput out;
    try {
        out = run_with_timeout("git", {"config", "--null", "--name-only", "--get-regexp", "^filter\\."}, cwd,
                               timeout, git_env());
    } catch (const AppError&) {
        return names;
    }
    std::string_view rest = out.out;
    while (!rest.empty()) {
        size_t end = rest.find('\0');
        std::string_view key = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        size_t last = key.rfind('.');
        if (key.size() <= 7 || last == std::string_view::npos || last <= 7) continue;
        std::string name(key.substr(7, last - 7));
        bool seen = false;
        for (const auto& n : names) seen = seen || n == name;
        if (!seen) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace

std::vector<std::string> git_prefix(const std::filesystem::path& cwd, GitRun kind, std::chrono::milliseconds timeout) {
    std::vector<std::string> p{"--literal-pathspecs"};
    if (kind == GitRun::Action) return p;
    for (const char* c : {"core.fsmonitor=false", "core.hooksPath=/dev/null", "log.showSignature=false",
                          "core.untrackedCache=false"}) {
        p.push_back("-c");
        p.push_back(c);
    }
    p.push_back("--no-optional-locks");
    // An empty command disables a driver: git then reads the file as it stands.
    for (const auto& name : filter_names(cwd, timeout)) {
        for (const char* key : {"clean", "smudge", "process"}) {
            p.push_back("-c");
            p.push_back("filter." + name + "." + key + "=");
        }
    }
    return p;
}

std::vector<std::string> git_argv(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
    std::vector<std::string> full;
    for (const auto& a : prefix)
        // check-ignore takes plain path names and refuses the literal magic outright.
        if (!(a == "--literal-pathspecs" && !args.empty() && args[0] == "check-ignore")) full.push_back(a);
    if (args.empty()) return full;
    full.push_back(args[0]);
    // Read-only prefixes carry --no-optional-locks; their diffs never run an external program.
    bool reading = false;
    for (const auto& a : prefix) reading = reading || a == "--no-optional-locks";
    if (reading && (args[0] == "diff" || args[0] == "log" || args[0] == "show")) {
        full.push_back("--no-ext-diff");
        full.push_back("--no-textconv");
    }
    full.insert(full.end(), args.begin() + 1, args.end());
    return full;
}

ProcOutput run_git_with(const std::vector<std::string>& prefix, const std::filesystem::path& cwd,
                        const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    return run_with_timeout("git", git_argv(prefix, args), cwd, timeout, git_env());
}

}  // namespace th::projects
