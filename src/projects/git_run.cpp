#include "projects/git_run.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>

#include "core/error.hpp"

namespace th::projects {

namespace {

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

// The transports allowed, as git reads them: the list replaces every protocol.*.allow setting.
constexpr std::string_view kProtocols[] = {"file", "git", "http", "https", "ssh"};

bool is_scheme_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

const std::map<std::string, std::string>& git_env() {
    static const std::map<std::string, std::string> env = [] {
        std::string allowed;
        for (auto p : kProtocols) allowed.append(allowed.empty() ? "" : ":").append(p);
        // A credential prompt on a terminal nobody watches would hang the run until its time-out.
        return std::map<std::string, std::string>{{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ALLOW_PROTOCOL", allowed}};
    }();
    return env;
}

bool git_address_allowed(std::string_view a) {
    if (a.empty() || a.front() == '-' || a.find('\0') != std::string_view::npos) return false;
    if (a.front() == '/') return true;
    // git reads a leading run of scheme characters followed by "::" as a transport helper's name and
    // one followed by "://" as a scheme.
    size_t n = 0;
    while (n < a.size() && is_scheme_char(a[n])) ++n;
    std::string_view rest = a.substr(n);
    if (n > 0 && rest.substr(0, 2) == "::") return false;
    if (n > 0 && rest.substr(0, 3) == "://") {
        std::string_view scheme = a.substr(0, n);
        return std::find(std::begin(kProtocols), std::end(kProtocols), scheme) != std::end(kProtocols);
    }
    // "host:path" with no "/" before the colon is git's short form of an ssh address.
    size_t colon = a.find(':');
    return colon != std::string_view::npos && colon > 0 && a.substr(0, colon).find('/') == std::string_view::npos;
}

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
