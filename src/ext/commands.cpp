// The extensions' commands: folder, skills, rules, states, prompt context, overview, plugin test,
// installs, marketplaces, the Claude Code import and updates.
#include "core/builtin_rules.hpp"
#include "core/command_registry.hpp"
#include "core/state.hpp"
#include "core/activity.hpp"
#include "core/error_codes.hpp"
#include "core/text.hpp"
#include "ext/claude.hpp"
#include "ext/context.hpp"
#include "ext/install.hpp"
#include "ext/market.hpp"
#include "ext/updates.hpp"
#include "ext/overview.hpp"
#include "ext/services.hpp"
#include "ext/skills.hpp"
#include "platform/opener.hpp"

namespace th::ext {

// Each handler reads its arguments, hands the work to one or two service functions and answers
// with Json, or null when there is nothing to report. The handlers run after this function has
// returned and still refer to root, so root must outlive them.
void register_commands(CommandRegistry& r, ExtensionsRoot& root) {
    // Captures only the reference to root, so every handler can keep its own copy of env. The
    // ExtEnv itself is made anew in each call from the state that call was given.
    auto env = [&root](AppState& st) { return ExtEnv{st, root}; };

    r.quick("ext_root_set", [env](AppState& st, const Args& a) -> Json {
        auto path = a.str("path");
        bool move = a.boolean("moveFiles");
        return set_ext_root(env(st), path, move);
    });
    r.task("ext_remove", [env](AppState& st, const Args& a) -> Json {
        auto kind = a.str("kind"), id = a.str("id");
        remove_extension(env(st), kind, id);
        return nullptr;
    });

    r.task("ext_skill_create", [env](AppState& st, const Args& a) -> Json {
        auto name = a.str("name"), description = a.str("description"), body = a.str("body");
        // The lambda may capture the locals by reference because blocking gives back its result:
        // the handler is still on its stack while the lambda runs.
        return st.exec.blocking([&] { return create_skill(env(st), name, description, body); });
    });
    r.task("ext_skill_read", [env](AppState& st, const Args& a) -> Json {
        auto id = a.str("id");
        return st.exec.blocking([&] { return read_skill(env(st), id); });
    });
    r.task("ext_skill_write", [env](AppState& st, const Args& a) -> Json {
        auto id = a.str("id"), content = a.str("content");
        // write_skill yields no value, so null is returned separately, and only once the write has
        // ended. Returning before that would leave the captured id and content dangling.
        st.exec.blocking([&] { write_skill(env(st), id, content); });
        return nullptr;
    });

    r.quick("ext_rule_save", [](AppState& st, const Args& a) -> Json {
        // The rule is parsed into an owned record and moved into save_ai_rule. The answer is built
        // from what that call returns, not from the arguments, so the caller sees the rule as
        // saved.
        auto rule = a.record<AiRule>("rule", AiRule::from_json);
        return save_ai_rule(st, std::move(rule)).to_json();
    });
    r.quick("ext_rule_delete", [](AppState& st, const Args& a) -> Json {
        delete_ai_rule(st, a.str("id"));
        return nullptr;
    });
    r.quick("rules_restore_defaults", [](AppState& st, const Args& a) -> Json {
        bool reset = a.boolean("reset");
        // seed_builtin_rules works on the bare connection, so the lock has to be held here until
        // it returns. The rule handlers above pass the whole state instead and must not hold the
        // lock while they do.
        auto db = st.db.lock();
        return seed_builtin_rules(db.conn(), reset);
    });

    r.quick("ext_set_state", [](AppState& st, const Args& a) -> Json {
        auto kind = a.str("kind"), id = a.str("id");
        // Parsing comes before saving: if the record is rejected here, save_ext_state is never
        // reached and the stored state stays as it was.
        auto value = a.record<ExtState>("value", ExtState::from_json);
        save_ext_state(st, kind, id, std::move(value));
        return nullptr;
    });
    r.quick("project_policy_files_set", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("projectId");
        set_policy_files_enabled(st, id, a.boolean("enabled"));
        return nullptr;
    });

    r.task("ext_preview", [env](AppState& st, const Args& a) -> Json {
        // Without a projectId this is empty, and the preview is then built for a chat that belongs
        // to no project.
        auto project = a.opt_str("projectId");
        return st.exec.blocking([&] { return ext_preview_value(env(st), project); });
    });
    r.quick("project_ai_rules", [](AppState& st, const Args& a) -> Json {
        return project_ai_rules(st, a.str("projectId"));
    });

    r.task("ext_overview", [env](AppState& st, const Args&) -> Json {
        return st.exec.blocking([&] { return ext_overview(env(st)); });
    });
    r.quick("ext_open", [env](AppState& st, const Args& a) -> Json {
        auto kind = a.str("kind");
        auto id = a.opt_str("id");
        auto target = ext_open_target(env(st), kind, id);
        // The path is a list element of its own, so spaces in it need no quoting here. No result
        // of the opener is looked at: the command answers null either way.
        platform::start_detached("xdg-open", {target.string()}, std::nullopt, true);
        return nullptr;
    });

    // A hanging MCP server holds the call until its start times out: not on a pool thread.
    r.long_run("ext_plugin_test", [env](AppState& st, const Args& a) -> Json {
        auto id = a.str("id");
        // Uses the default limits, whereas the test made during an install takes its limits from
        // InstallOptions.
        return plugin_test(env(st), id, McpLimits{});
    });

    r.task("ext_install", [env](AppState& st, const Args& a) -> Json {
        auto kind = a.str("kind"), source = a.str("source");
        // A source of nothing but white space is refused here, before install_from_source creates
        // a staging folder.
        if (trim_unicode(source).empty()) throw error_code(codes::SOURCE_NOT_FOUND);
        // One source can hold several extensions, so there may be several reports. The kind is
        // checked by copy_found_extensions, after the source has been cloned or unpacked.
        auto reports = install_from_source(env(st), kind, source);
        Json ids = Json::array();
        std::string joined;
        for (const auto& rep : reports) {
            ids.push_back(rep.id);
            // Puts the separator before each id but the first: ids a and b become "a, b" in the
            // log message.
            joined += (joined.empty() ? "" : ", ") + rep.id;
        }
        // A Git address may carry credentials. After the scheme, user:token@host is logged as
        // ***@host. If a report is not ok, log_install writes a warning and adds that report's own
        // warnings to the details.
        log_install(st, reports, "Installed " + kind + ": " + joined, redact_userinfo(source));
        // The caller gets bare ids here, while market_install and ext_update answer with the full
        // reports.
        return ids;
    });

    r.task("market_list", [env](AppState& st, const Args& a) -> Json {
        bool refresh = a.boolean("refresh");
        return market_list(env(st), refresh);
    });
    r.task("market_add", [env](AppState& st, const Args& a) -> Json {
        auto source = a.str("source");
        return market_add(env(st), source).to_json();
    });
    r.quick("market_remove", [env](AppState& st, const Args& a) -> Json {
        market_remove(env(st), a.str("name"));
        return nullptr;
    });
    r.task("market_install", [env](AppState& st, const Args& a) -> Json {
        auto market = a.str("marketplace"), name = a.str("name");
        auto reports = install_from_marketplace(env(st), market, name);
        // The details start out empty, so they hold text only when a report failed: one line per
        // warning, each led by the extension's id.
        log_install(st, reports, "Installed plugin " + name + " from " + market, "");
        return reports_json(reports);
    });

    r.quick("ext_claude_scan", [env](AppState& st, const Args&) -> Json {
        return scan_claude_config(env(st)).to_json();
    });
    r.task("ext_claude_import", [env](AppState& st, const Args& a) -> Json {
        auto keys = a.str_list("keys");
        bool verify = a.boolean("verify");
        // No InstallOptions are passed, so the defaults apply, and this handler makes no
        // log_install call of its own.
        return reports_json(claude_import(env(st), keys, verify));
    });

    r.quick("ext_tracked", [env](AppState& st, const Args&) -> Json {
        Json out = Json::array();
        for (const auto& s : ext_tracked(env(st))) out.push_back(s.to_json());
        return out;
    });
    r.task("ext_check_update", [env](AppState& st, const Args& a) -> Json {
        auto kind = a.str("kind"), id = a.str("id");
        return check_update(env(st), kind, id).to_json();
    });
    r.task("ext_update", [env](AppState& st, const Args& a) -> Json {
        auto kind = a.str("kind"), id = a.str("id");
        auto reports = update_extension(env(st), kind, id);
        // The message names the kind and id that were asked for. It is logged as a success only if
        // every report is ok.
        log_install(st, reports, "Updated " + kind + " " + id, "");
        return reports_json(reports);
    });
}

}  // namespace th::ext
