/*
 * Registers three commands for the page: one reports on a command-line tool, one opens its sign-in
 * console, one asks the model to review an action. A review copies the provider, project and
 * language out under a single database lock and releases it before it gathers the extension rules
 * and waits for the answer, so neither wait holds the database.
 */
#include "ai/cli.hpp"
#include "ai/complete.hpp"
#include "ai/review.hpp"
#include "ai/services.hpp"
#include "core/settings.hpp"
#include "ext/services.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "projects/services.hpp"

namespace th::ai {

namespace {

Json review(AppState& st, const Assistant& ai, ext::ExtensionsRoot& root, const std::string& project_id,
            const std::string& action, const std::string& detail) {
    AiProvider provider;
    projects::Project project;
    bool english = false;
    {
        auto db = st.db.lock();
        provider = get_provider(*db, std::nullopt);
        project = projects::get_project(*db, project_id);
        // Only the language read may fail here without ending the review. An exception from the
        // provider or project read above leaves the function.
        try {
            english = get_setting(*db, "ui.lang") == std::optional<std::string>("en");
        } catch (const AppError&) {
            english = false;
        }
    }
    std::string rules = st.exec.blocking([&] {
        try {
            return truncate_output(ext::build_ext_context(ext::ExtEnv{st, root}, project_id).text, 6000);
        } catch (...) {
            // The review goes on without the rules.
            return std::string();
        }
    });
    std::string stack;
    // The separator goes before each item but the first: "php" and "node" give "php, node", and no
    // stacks give an empty text.
    for (const auto& s : project.stacks) stack += (stack.empty() ? "" : ", ") + s;
    ReviewTexts t = review_texts(action, detail, english, {project.name, project.path, stack, project.platform}, rules);
    std::string answer = complete_once(st, ai.creds, provider, t.system, t.user, project.path, ai.limits.completion,
                                       ai.limits.cli);
    return read_review(answer, provider.name);
}

}  // namespace

void register_cli_commands(CommandRegistry& r, Assistant& assistant, ext::ExtensionsRoot& ext_root) {
    // The handlers run after this call has returned, so they keep copies of these pointers. The
    // assistant and the extension root must live as long as the registry can call them.
    Assistant* ai = &assistant;
    ext::ExtensionsRoot* root = &ext_root;
    r.task("ai_cli_status", [ai](AppState&, const Args& a) -> Json {
        std::string kind = a.str("kind");
        std::string path = a.opt_str("path").value_or("");
        projects::check_path_text(path);
        return cli_status(kind, path, ai->limits.cli.probe);
    });
    r.quick("ai_cli_login", [](AppState&, const Args& a) -> Json {
        std::string kind = a.str("kind");
        std::string path = a.opt_str("path").value_or("");
        std::string dir = a.opt_str("configDir").value_or("");
        projects::check_path_text(path);
        // The folder is made when missing: a relative one would be made in whatever folder the program
        // was started in.
        if (std::string folder = account_folder(dir); !folder.empty()) projects::check_full_path(folder);
        // The folder goes on as typed; the cleaned form above serves the check only.
        open_cli_login(kind, path, dir);
        return nullptr;
    });
    r.task("ai_review", [ai, root](AppState& st, const Args& a) -> Json {
        std::string project_id = a.str("projectId");
        std::string action = a.str("action");
        std::string detail = a.str("detail");
        return review(st, *ai, *root, project_id, action, detail);
    });
}

}  // namespace th::ai
