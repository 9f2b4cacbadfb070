#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include <future>

#include "core/error.hpp"
#include "core/state.hpp"

namespace th {

const std::vector<CommandSpec>& command_table() {
    static const std::vector<CommandSpec> table = {
        {"activity_list", Mode::Quick},
        {"activity_clear", Mode::Quick},
        {"settings_all", Mode::Quick},
        {"setting_set", Mode::Quick},
        {"app_info", Mode::Quick},
        {"cli_take_pending", Mode::Quick},
        {"shell_integration_status", Mode::Quick},
        {"shell_integration_set", Mode::Quick},
        {"tray_refresh", Mode::Quick},
        {"tray_action", Mode::Quick},
        {"app_quit", Mode::Quick},
        {"projects_list", Mode::Quick},
        {"projects_add", Mode::Quick},
        {"project_add_folder", Mode::Quick},
        {"project_update", Mode::Quick},
        {"projects_remove", Mode::Quick},
        {"project_pin", Mode::Quick},
        {"backups_list", Mode::Quick},
        {"backup_read", Mode::Quick},
        {"server_trust", Mode::Quick},
        {"managed_list", Mode::Quick},
        {"managed_save", Mode::Quick},
        {"managed_delete", Mode::Quick},
        {"deploys_list", Mode::Quick},
        {"ext_rule_save", Mode::Quick},
        {"ext_rule_delete", Mode::Quick},
        {"ext_set_state", Mode::Quick},
        {"ext_claude_scan", Mode::Quick},
        {"project_ai_rules", Mode::Quick},
        {"project_policy_files_set", Mode::Quick},
        {"rules_restore_defaults", Mode::Quick},
        {"market_remove", Mode::Quick},
        {"ext_tracked", Mode::Quick},
        {"ext_root_set", Mode::Quick},
        {"ext_open", Mode::Quick},
        {"chat_sessions", Mode::Quick},
        {"chat_session_save", Mode::Quick},
        {"chat_messages", Mode::Quick},
        {"chat_cancel", Mode::Quick},
        {"ai_approve", Mode::Quick},
        {"ai_cli_login", Mode::Quick},
        {"chat_session_delete", Mode::Quick},
        {"job_run", Mode::Quick},
        {"job_cancel", Mode::Quick},
        {"app_update_url", Mode::Quick},
        {"app_update_cancel", Mode::Quick},
        {"app_update_restart", Mode::Quick},
        {"dashboard", Mode::Spawned},
        {"tray_summary", Mode::Spawned},
        {"project_get", Mode::Spawned},
        {"projects_scan", Mode::Spawned},
        {"project_open", Mode::Spawned},
        {"fs_list", Mode::Spawned},
        {"fs_read", Mode::Spawned},
        {"fs_write", Mode::Spawned},
        {"fs_create", Mode::Spawned},
        {"fs_rename", Mode::Spawned},
        {"fs_delete", Mode::Spawned},
        {"fs_search", Mode::Spawned},
        {"fs_all_files", Mode::Spawned},
        {"git_status", Mode::Spawned},
        {"git_log", Mode::Spawned},
        {"git_branches", Mode::Spawned},
        {"git_diff", Mode::Spawned},
        {"git_commit", Mode::Spawned},
        {"git_op", Mode::Spawned},
        {"projects_discover", Mode::Spawned},
        {"servers_list", Mode::Spawned},
        {"server_save", Mode::Spawned},
        {"server_delete", Mode::Spawned},
        {"server_connect", Mode::Spawned},
        {"server_disconnect", Mode::Spawned},
        {"servers_connected", Mode::Spawned},
        {"server_exec", Mode::Spawned},
        {"remote_list", Mode::Spawned},
        {"remote_read", Mode::Spawned},
        {"remote_write", Mode::Spawned},
        {"remote_fs_op", Mode::Spawned},
        {"remote_search", Mode::Spawned},
        {"sync_compare", Mode::Spawned},
        {"sync_transfer", Mode::Spawned},
        {"remote_services", Mode::Spawned},
        {"service_action", Mode::Spawned},
        {"managed_action", Mode::Spawned},
        {"remote_logs", Mode::Spawned},
        {"remote_docker_images", Mode::Spawned},
        {"terminal_open", Mode::Spawned},
        {"terminal_write", Mode::Spawned},
        {"terminal_resize", Mode::Spawned},
        {"terminal_close", Mode::Spawned},
        {"remote_log_files", Mode::Spawned},
        {"project_detect_remote", Mode::Spawned},
        {"server_detect_projects", Mode::Spawned},
        {"deploy_plan", Mode::Spawned},
        {"deploy_run", Mode::Spawned},
        {"project_services", Mode::Spawned},
        {"ext_overview", Mode::Spawned},
        {"ext_install", Mode::Spawned},
        {"ext_remove", Mode::Spawned},
        {"ext_claude_import", Mode::Spawned},
        {"market_list", Mode::Spawned},
        {"market_add", Mode::Spawned},
        {"market_install", Mode::Spawned},
        {"ext_check_update", Mode::Spawned},
        {"ext_update", Mode::Spawned},
        {"ext_skill_create", Mode::Spawned},
        {"ext_skill_read", Mode::Spawned},
        {"ext_skill_write", Mode::Spawned},
        {"ext_plugin_test", Mode::Spawned},
        {"ext_preview", Mode::Spawned},
        {"ai_providers_list", Mode::Spawned},
        {"ai_provider_delete", Mode::Spawned},
        {"ai_models", Mode::Spawned},
        {"chat_send", Mode::Spawned},
        {"ai_cli_status", Mode::Spawned},
        {"ai_review", Mode::Spawned},
        {"ai_provider_save", Mode::Spawned},
        {"ai_provider_test", Mode::Spawned},
        {"resolver_scan", Mode::Spawned},
        {"resolver_fix", Mode::Spawned},
        {"resolver_free_port", Mode::Spawned},
        {"tools_detect", Mode::Spawned},
        {"docker_local", Mode::Spawned},
        {"docker_local_action", Mode::Spawned},
        {"app_update_install", Mode::Spawned},
        {"app_update_check", Mode::Spawned},
        {"app_update_download", Mode::Spawned},
    };
    return table;
}

std::string not_found_text(std::string_view name) {
    return fmt::format("Command {} not found", name);
}

// ---- argument reading ---------------------------------------------------------------------------

std::string invalid_type_reason(const Json& found, std::string_view expected) {
    std::string what;
    switch (found.type()) {
        case Json::value_t::null:
            what = "null";
            break;
        case Json::value_t::boolean:
            what = fmt::format("boolean `{}`", found.get<bool>());
            break;
        case Json::value_t::number_integer:
            what = fmt::format("integer `{}`", found.get<int64_t>());
            break;
        case Json::value_t::number_unsigned:
            what = fmt::format("integer `{}`", found.get<uint64_t>());
            break;
        case Json::value_t::number_float:
            what = fmt::format("floating point `{}`", found.dump());
            break;
        case Json::value_t::string:
            what = fmt::format("string {}", found.dump());
            break;
        case Json::value_t::array:
            what = "sequence";
            break;
        case Json::value_t::object:
            what = "map";
            break;
        default:
            what = "value";
            break;
    }
    return fmt::format("invalid type: {}, expected {}", what, expected);
}

std::string Args::invalid_text(std::string_view key, std::string_view reason) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd_, reason);
}

std::string Args::missing_text(std::string_view key) const {
    return invalid_text(key, fmt::format("command {} missing required key {}", cmd_, key));
}

bool Args::has(std::string_view key) const {
    if (!v_.is_object()) return false;
    auto it = v_.find(std::string(key));
    return it != v_.end() && !it->is_null();
}

const Json& Args::value(std::string_view key) const {
    if (v_.is_object()) {
        auto it = v_.find(std::string(key));
        if (it != v_.end()) return *it;
    }
    throw InvalidArgs{missing_text(key)};
}

namespace {
const Json* optional_value(const Json& v, std::string_view key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(std::string(key));
    if (it == v.end() || it->is_null()) return nullptr;
    return &*it;
}
}  // namespace

std::string Args::str(std::string_view key) const {
    const Json& j = value(key);
    if (!j.is_string()) throw InvalidArgs{invalid_text(key, invalid_type_reason(j, "a string"))};
    return j.get<std::string>();
}

std::optional<std::string> Args::opt_str(std::string_view key) const {
    const Json* j = optional_value(v_, key);
    if (!j) return std::nullopt;
    if (!j->is_string()) throw InvalidArgs{invalid_text(key, invalid_type_reason(*j, "a string"))};
    return j->get<std::string>();
}

bool Args::boolean(std::string_view key) const {
    const Json& j = value(key);
    if (!j.is_boolean()) throw InvalidArgs{invalid_text(key, invalid_type_reason(j, "a boolean"))};
    return j.get<bool>();
}

std::optional<bool> Args::opt_bool(std::string_view key) const {
    const Json* j = optional_value(v_, key);
    if (!j) return std::nullopt;
    if (!j->is_boolean()) throw InvalidArgs{invalid_text(key, invalid_type_reason(*j, "a boolean"))};
    return j->get<bool>();
}

namespace {
int64_t read_i64(const Args& a, std::string_view key, const Json& j) {
    if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<int64_t>();
    if (j.is_number_unsigned() && j.get<uint64_t>() <= uint64_t(INT64_MAX)) return int64_t(j.get<uint64_t>());
    if (j.is_number_unsigned())
        throw InvalidArgs{
            a.invalid_text(key, fmt::format("invalid value: integer `{}`, expected i64", j.dump()))};
    throw InvalidArgs{a.invalid_text(key, invalid_type_reason(j, "i64"))};
}
uint64_t read_u64(const Args& a, std::string_view key, const Json& j) {
    if (j.is_number_unsigned()) return j.get<uint64_t>();
    // A value built in code rather than parsed keeps its signed type even when it is not negative.
    if (j.is_number_integer() && j.get<int64_t>() >= 0) return uint64_t(j.get<int64_t>());
    if (j.is_number_integer())
        throw InvalidArgs{
            a.invalid_text(key, fmt::format("invalid value: integer `{}`, expected u64", j.dump()))};
    throw InvalidArgs{a.invalid_text(key, invalid_type_reason(j, "u64"))};
}
}  // namespace

int64_t Args::integer(std::string_view key) const {
    return read_i64(*this, key, value(key));
}

std::optional<int64_t> Args::opt_integer(std::string_view key) const {
    const Json* j = optional_value(v_, key);
    if (!j) return std::nullopt;
    return read_i64(*this, key, *j);
}

uint64_t Args::unsigned_integer(std::string_view key) const {
    return read_u64(*this, key, value(key));
}

std::optional<uint64_t> Args::opt_unsigned(std::string_view key) const {
    const Json* j = optional_value(v_, key);
    if (!j) return std::nullopt;
    return read_u64(*this, key, *j);
}

namespace {
std::vector<std::string> read_str_list(const Args& a, std::string_view key, const Json& j) {
    if (!j.is_array()) throw InvalidArgs{a.invalid_text(key, invalid_type_reason(j, "a sequence"))};
    std::vector<std::string> out;
    for (const auto& e : j) {
        if (!e.is_string()) throw InvalidArgs{a.invalid_text(key, invalid_type_reason(e, "a string"))};
        out.push_back(e.get<std::string>());
    }
    return out;
}
}  // namespace

std::vector<std::string> Args::str_list(std::string_view key) const {
    return read_str_list(*this, key, value(key));
}

std::optional<std::vector<std::string>> Args::opt_str_list(std::string_view key) const {
    const Json* j = optional_value(v_, key);
    if (!j) return std::nullopt;
    return read_str_list(*this, key, *j);
}

// ---- dispatch -----------------------------------------------------------------------------------

Dispatcher::Dispatcher(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

void Dispatcher::bind(std::string_view name, Handler h) {
    for (const auto& spec : command_table()) {
        if (spec.name == name) {
            table_[std::string(name)] = Entry{spec.mode, std::move(h)};
            return;
        }
    }
    throw std::logic_error(fmt::format("bind: {} is not a command name", name));
}

bool Dispatcher::is_bound(std::string_view name) const {
    return table_.count(std::string(name)) > 0;
}

namespace {
void run_handler(AppState& st, const Handler& h, const Args& args, const Responder& respond) {
    Json result;
    try {
        result = h(st, args);
    } catch (const InvalidArgs& e) {
        respond(false, Json(e.text));
        return;
    } catch (...) {
        respond(false, serialize_app_error(current_exception_as_app_error()));
        return;
    }
    respond(true, std::move(result));
}
}  // namespace

bool Dispatcher::invoke(const std::string& name, Json args, Responder respond) {
    auto it = table_.find(name);
    if (it == table_.end()) return false;
    const Entry& e = it->second;
    if (e.mode == Mode::Quick) {
        run_handler(*state_, e.handler, Args(name, std::move(args)), respond);
        return true;
    }
    auto st = state_;
    Handler h = e.handler;
    state_->exec.spawn([st, h, name, args = std::move(args), respond]() mutable {
        run_handler(*st, h, Args(name, std::move(args)), respond);
    });
    return true;
}

std::pair<bool, Json> Dispatcher::call(const std::string& name, Json args) {
    auto p = std::make_shared<std::promise<std::pair<bool, Json>>>();
    auto fut = p->get_future();
    state_->exec.post_main([this, p, name, args = std::move(args)]() mutable {
        bool found = invoke(name, std::move(args), [p](bool ok, Json v) {
            p->set_value({ok, std::move(v)});
        });
        if (!found) p->set_value({false, Json(not_found_text(name))});
    });
    return fut.get();
}

}  // namespace th
