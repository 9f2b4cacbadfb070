/*
 * Finds out which developer tools are present by running each catalogue row's program and reading
 * its version. detect_tools starts one probe per row on a thread of its own, and probe_tool turns
 * the row and the outcome into one record. The install and uninstall command lines in it are only
 * text: nothing here runs them. The threads read the rows by reference from one static table.
 */
#include "tools/detect.hpp"

#include <fmt/format.h>

#include <future>

#include "core/error.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "core/text.hpp"

namespace th::tools {

namespace {

constexpr auto Apt = PackageKind::Apt;
constexpr auto Npm = PackageKind::Npm;
constexpr auto None = PackageKind::None;

// The first line that is not blank, trimmed.
std::string first_non_blank_line(std::string_view text) {
    for (auto line : split_lines(text)) {
        auto t = trim_unicode(line);
        if (!t.empty()) return std::string(t);
    }
    // Reached when the text is empty or holds blank lines only.
    return {};
}

// Builds the text from the row's package kind: kubectl is installed with "pkexec apt-get install
// -y kubernetes-client", yarn is removed with "npm uninstall -g yarn". A None row gives JSON null,
// so a reader can tell that no command is offered.
Json command_line(PackageKind kind, const std::string& package, bool install) {
    switch (kind) {
        case PackageKind::Apt:
            return fmt::format("pkexec apt-get {} -y {}", install ? "install" : "remove", package);
        case PackageKind::Npm:
            return fmt::format("npm {} -g {}", install ? "install" : "uninstall", package);
        case PackageKind::None:
            break;
    }
    return nullptr;
}

}  // namespace

// Built on the first call and kept until the program ends, so references to rows stay valid. The
// id tells rows apart, not the program: docker and docker-compose both run docker. A new row needs
// probe arguments that make the program end by itself with code 0, as only that counts as
// installed.
const std::vector<ToolRow>& tool_catalogue() {
    static const std::vector<ToolRow> rows = {
        {"git", "git", {"--version"}, "vcs", Apt, "git", "https://git-scm.com/download/linux"},
        {"docker", "docker", {"--version"}, "container", Apt, "docker.io",
         "https://www.docker.com/products/docker-desktop/"},
        // Debian's compose package is the old stand-alone program, not the plugin probed here.
        {"docker-compose", "docker", {"compose", "version"}, "container", None, "",
         "https://www.docker.com/products/docker-desktop/"},
        {"kubectl", "kubectl", {"version", "--client=true"}, "container", Apt, "kubernetes-client",
         "https://kubernetes.io/docs/tasks/tools/"},
        {"node", "node", {"--version"}, "js", Apt, "nodejs", "https://nodejs.org/"},
        {"npm", "npm", {"--version"}, "js", Apt, "npm", "https://nodejs.org/"},
        {"pnpm", "pnpm", {"--version"}, "js", Npm, "pnpm", "https://pnpm.io/"},
        {"yarn", "yarn", {"--version"}, "js", Npm, "yarn", "https://yarnpkg.com/"},
        {"bun", "bun", {"--version"}, "js", None, "", "https://bun.sh/"},
        {"deno", "deno", {"--version"}, "js", None, "", "https://deno.com/"},
        {"rustc", "rustc", {"--version"}, "rust", Apt, "rustc", "https://rustup.rs/"},
        {"cargo", "cargo", {"--version"}, "rust", Apt, "cargo", "https://rustup.rs/"},
        {"python", "python3", {"--version"}, "python", Apt, "python3", "https://www.python.org/downloads/"},
        {"pip", "pip3", {"--version"}, "python", Apt, "python3-pip", "https://www.python.org/downloads/"},
        {"flutter", "flutter", {"--version"}, "mobile", None, "",
         "https://docs.flutter.dev/get-started/install/linux"},
        {"dart", "dart", {"--version"}, "mobile", None, "", "https://dart.dev/get-dart"},
        {"java", "java", {"-version"}, "jvm", Apt, "openjdk-17-jdk", "https://adoptium.net/"},
        {"gradle", "gradle", {"--version"}, "jvm", None, "", "https://gradle.org/install/"},
        {"adb", "adb", {"version"}, "mobile", Apt, "adb",
         "https://developer.android.com/tools/releases/platform-tools"},
        {"go", "go", {"version"}, "go", Apt, "golang-go", "https://go.dev/dl/"},
        {"dotnet", "dotnet", {"--version"}, "dotnet", None, "", "https://dotnet.microsoft.com/download"},
        {"php", "php", {"--version"}, "php", None, "", "https://www.php.net/downloads"},
        {"composer", "composer", {"--version"}, "php", None, "", "https://getcomposer.org/download/"},
        {"ssh", "ssh", {"-V"}, "remote", None, "", "https://www.openssh.com/"},
        {"terraform", "terraform", {"version"}, "infra", None, "",
         "https://developer.hashicorp.com/terraform/install"},
        {"gh", "gh", {"--version"}, "vcs", Apt, "gh", "https://cli.github.com/"},
        {"graphify", "graphify", {"--version"}, "docs", None, "", ""},
    };
    return rows;
}

Json probe_tool(const ToolRow& row, std::chrono::milliseconds limit) {
    bool installed = false;
    std::string output;
    try {
        auto r = run_with_timeout(row.program, row.probe_args, std::nullopt, limit);
        // A program that starts but fails its probe counts as missing, as docker does for the
        // docker-compose row when the plugin is absent.
        installed = r.code == 0;
        // Both streams are kept because java -version and ssh -V print to standard error.
        output = r.out + r.err;
    } catch (const AppError&) {
        // Not on PATH, or still running at the limit: not installed.
    }
    Json info;
    info["binary"] = row.program;
    info["category"] = row.category;
    info["homepage"] = row.homepage;
    info["id"] = row.id;
    info["install"] = command_line(row.kind, row.package, true);
    info["installed"] = installed;
    info["uninstall"] = command_line(row.kind, row.package, false);
    // A failed probe may have printed an error text, which must not pass for a version.
    info["version"] = installed ? first_non_blank_line(output) : std::string();
    return info;
}

// Probing side by side keeps the wait near one limit; 27 rows in turn at 15 seconds each could
// take 405 seconds.
Json detect_tools(std::chrono::milliseconds limit) {
    std::vector<std::future<Json>> probes;
    for (const auto& row : tool_catalogue())
        probes.push_back(std::async(std::launch::async, [&row, limit] { return probe_tool(row, limit); }));
    Json out = Json::array();
    // Collected in the order the probes were started, so a slow early row delays the answer but
    // does not change its order.
    for (auto& p : probes) {
        try {
            out.push_back(p.get());
        } catch (...) {
            // A probe that failed in itself is left out; the others still answer.
        }
    }
    return out;
}

}  // namespace th::tools
