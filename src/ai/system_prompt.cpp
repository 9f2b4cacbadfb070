/*
 * Assembles the system prompt of a chat turn by appending sections to a fixed persona: the local
 * project with its latest scan, the remote server, the deployment link, or a note that nothing is
 * attached. Records are read first, inside short locked blocks, and the text is formatted after
 * the lock is released. Each record read is wrapped so that a failure empties a value instead of
 * ending the turn. The fixed texts name tools and arguments that run_builtin_tool dispatches on,
 * so renaming a tool means changing them too.
 */
#include "ai/system_prompt.hpp"

#include <fmt/format.h>

#include "core/state.hpp"
#include "core/text.hpp"
#include "deploy/services.hpp"
#include "projects/services.hpp"
#include "servers/services.hpp"

namespace th::ai {

namespace {

constexpr std::string_view kPersona =
    "You are Tarnik AI, an expert software engineer and DevOps assistant inside TarnikHub, a desktop app that "
    "manages desktop, mobile and web projects and their servers (VPS/hosting).\n"
    "Rules:\n"
    "- Reply in the same language the user writes in (Persian/فارسی when the user writes Persian). Keep code, "
    "commands and paths in English.\n"
    "- Explain simply: the user may have little programming experience. Use short steps.\n"
    "- Use the tools to inspect real files and logs before answering. Never invent file contents.\n"
    "- To change a file, call write_file with the COMPLETE new content (the user sees a diff and approves).\n"
    "- Prefer read-only investigation first; propose risky commands (deleting data, restarting services) with a "
    "clear warning.\n"
    "- Never print secrets (passwords, API keys, private keys) found in files.\n";

// Appended only when the chat's project has a deployment pin, because its steps depend on
// deploy_preview and deploy_project, which refuse to run without one.
constexpr std::string_view kDiagnosisGuide =
    "Diagnosing a deployed project:\n"
    "1. Inspect the server first: project_services (status, ports), read_logs (journal/docker/pm2/nginx), "
    "read-only run_command (curl localhost, systemctl status).\n"
    "2. Use deploy_preview to see whether the server runs the same code as the local folder.\n"
    "3. Find the root cause in the LOCAL source (location=local). The local project is the source of truth: fix "
    "code there with write_file. Remote edits of project files are overwritten by the next deploy.\n"
    "4. Edit remote files directly only for server-only config outside the project (nginx, systemd units, .env "
    "excluded from deploy) and say so.\n"
    "5. After a local fix, run local build/tests if useful, then call deploy_project, then verify (service "
    "status, logs, curl).\n"
    "For problems that only happen locally (build/run errors on this computer), work with local tools only.\n";

constexpr std::string_view kNoAttachment =
    "\nNo project or server is attached to this chat; file and command tools are unavailable (skills and plugin "
    "tools, if listed, still work). Answer from knowledge and suggest attaching a project/server for file "
    "access.\n";

constexpr std::string_view kNoAppFolder =
    "(no app folder - may be deployed as binary/containers; call project_services)";

constexpr std::size_t kMaxLanguages = 6;
constexpr std::size_t kManifestsCut = 4000;

// Gives the member as JSON text, so a string keeps its quotes and an array its brackets. The
// contains test has to come first: reading a missing key of a const object with [] is undefined in
// nlohmann's library.
std::string member_json(const Json& obj, const char* key) {
    if (!obj.is_object() || !obj.contains(key)) return "null";
    return obj[key].dump();
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Works on a scan of any shape, with a missing part shown as "null". For example
// {"languages":[{"name":"Rust","lines":1200}],"totals":{"files":42}} gives "Languages: Rust (1200
// lines)", "Total files: 42" and "Warnings: null".
std::string scan_section(const Json& scan) {
    std::vector<std::string> langs;
    if (scan.is_object() && scan.contains("languages") && scan["languages"].is_array()) {
        for (const auto& entry : scan["languages"]) {
            // Takes the first six entries in the order the scan stored them; nothing is sorted
            // here.
            if (langs.size() == kMaxLanguages) break;
            // An entry without a text name is still listed, with an empty name, and counts towards
            // the six.
            std::string name = entry.is_object() && entry.contains("name") && entry["name"].is_string()
                                   ? entry["name"].get<std::string>()
                                   : std::string();
            langs.push_back(fmt::format("{} ({} lines)", name, member_json(entry, "lines")));
        }
    }
    std::string files = "null";
    if (scan.is_object() && scan.contains("totals")) files = member_json(scan["totals"], "files");
    return fmt::format("Languages: {}\nTotal files: {}\nWarnings: {}\nManifests: {}\n", join(langs, ", "), files,
                       member_json(scan, "warnings"), truncate_output(member_json(scan, "manifests"), kManifestsCut));
}

// Works byte by byte: bytes of other multi-byte characters are copied unchanged, so Persian text
// stays readable in the prompt.
std::string quote_item(std::string_view s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, a byte such as 0xC2 would be negative, fail the comparison with
        // 0xC2 and pass the one for control characters below 0x20.
        unsigned char c = static_cast<unsigned char>(s[i]);
        // C1 control characters (U+0080..U+009F) are two bytes in UTF-8.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
            static_cast<unsigned char>(s[i + 1]) >= 0x80) {
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[++i]));
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Turns any exception of a read into an empty optional. When the read itself returns an optional,
// the result is nested and the caller has to flatten it.
template <class F>
auto or_none(F&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::string remote_root_or_slash(const std::string& root) {
    return root.empty() ? std::string("/") : root;
}

std::string quoted_list(const std::vector<std::string>& items) {
    std::vector<std::string> q;
    for (const auto& i : items) q.push_back(quote_item(i));
    return "[" + join(q, ", ") + "]";
}

std::string build_system_prompt(const TurnContext& ctx) {
    const ChatSession& conv = ctx.conversation;
    std::string out(kPersona);

    std::optional<projects::Project> project;
    std::optional<Json> scan;
    std::optional<Server> server;
    {
        // The lock lives until the end of this block, so this function does not hold it while
        // formatting or when it calls chat_project_pin below.
        auto db = ctx.st.db.lock();
        if (conv.project_id) {
            project = or_none([&] { return projects::get_project(*db, *conv.project_id); });
            // value_or flattens the nested optional: a failed read and a project without a scan
            // both leave scan empty.
            scan = or_none([&] { return projects::latest_scan_data(*db, *conv.project_id); }).value_or(std::nullopt);
        }
        if (conv.server_id) server = or_none([&] { return get_server(*db, *conv.server_id); });
    }

    if (project) {
        out += fmt::format("\nLOCAL PROJECT: \"{}\" at {}\nStacks: {}\nPlatform: {}\n", project->name, project->path,
                           join(project->stacks, ", "), project->platform);
        // Inside the project branch, so a scan whose project could not be read is not shown.
        if (scan) out += scan_section(*scan);
    }
    if (server) {
        // Tells the model whether its commands need sudo: logging in as root and a server set to
        // use sudo count the same.
        bool root = server->username == "root" || server->use_sudo;
        // The app folder comes from the conversation, not from the server record, and an empty one
        // is shown as "/".
        out += fmt::format("\nREMOTE SERVER: \"{}\" ({}@{}:{}), app folder: {}. Commands run {}.\n", server->name,
                           server->username, server->host, server->port, remote_root_or_slash(conv.remote_root),
                           root ? "with root privileges" : "as the login user");
    }
    if (auto pin = chat_project_pin(ctx)) {
        std::string server_name;
        std::optional<DeployConfig> cfg;
        {
            auto db = ctx.st.db.lock();
            // The name is looked up through the pin's own server id. When that fails it is left
            // empty and the deployment section is still written.
            server_name = or_none([&] { return get_server(*db, pin->server_id).name; }).value_or("");
            if (conv.project_id)
                cfg = or_none([&] { return deploy::resolve_deploy_config(projects::get_project(*db, *conv.project_id)); });
        }
        std::string detail;
        if (cfg)
            detail = fmt::format(" Local folder uploaded: {}. Pre-deploy (local): {}. Post-deploy (server): {}.",
                                 cfg->local_subdir.empty() ? std::string("whole project") : cfg->local_subdir,
                                 quoted_list(cfg->pre_local), quoted_list(cfg->post_remote));
        // An empty path is described in words here, unlike the "/" of the server section, and
        // points the model to project_services. Without a readable configuration, detail is empty
        // and the sentence ends after the path.
        out += fmt::format("\nDEPLOYMENT: this local project is pinned to server \"{}\" at {}.{}\n", server_name,
                           pin->remote_path.empty() ? std::string(kNoAppFolder) : pin->remote_path, detail);
        out += kDiagnosisGuide;
    }
    // Tests the ids of the conversation, not the records read above, so a chat whose project could
    // not be read is not told that nothing is attached.
    if (!conv.project_id && !conv.server_id) out += kNoAttachment;
    return out;
}

}  // namespace th::ai
