#include "servers/managed.hpp"

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/record_json.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "servers/session_cache.hpp"
#include "servers/store.hpp"

namespace th::servers {

namespace {

const auto kServiceFields = std::make_tuple(
    record::field("id", "id", &ManagedService::id), record::field("serverId", "server_id", &ManagedService::server_id),
    record::field("projectId", "project_id", &ManagedService::project_id),
    record::field("name", "name", &ManagedService::name), record::field("kind", "kind", &ManagedService::kind),
    record::field("target", "target", &ManagedService::target),
    record::field("startCmd", "start_cmd", &ManagedService::start_cmd),
    record::field("stopCmd", "stop_cmd", &ManagedService::stop_cmd),
    record::field("restartCmd", "restart_cmd", &ManagedService::restart_cmd),
    record::field("statusCmd", "status_cmd", &ManagedService::status_cmd),
    record::field("logsCmd", "logs_cmd", &ManagedService::logs_cmd),
    record::field("logFile", "log_file", &ManagedService::log_file));

// The command line of a custom service for an action; "unsupported action" for the others.
const std::string& custom_line(const ManagedService& s, const std::string& action) {
    if (action == "start") return s.start_cmd;
    if (action == "stop") return s.stop_cmd;
    if (action == "restart") return s.restart_cmd;
    if (action == "status") return s.status_cmd;
    throw error_msg("unsupported action");
}

}  // namespace

Json ManagedService::to_json() const { return record::to_json(*this, kServiceFields); }

ManagedService read_managed_service(const Json& j) {
    if (!j.is_object()) throw std::runtime_error(invalid_type_reason(j, "struct ManagedService"));
    ManagedService s;
    s.id = record::req_string(j, "id");
    s.server_id = record::req_string(j, "serverId");
    s.project_id = record::opt_string(j, "projectId");
    s.name = record::req_string(j, "name");
    s.kind = record::req_string(j, "kind");
    s.target = record::req_string(j, "target");
    auto text = [&](const char* key) { return record::opt_string(j, key).value_or(""); };
    s.start_cmd = text("startCmd");
    s.stop_cmd = text("stopCmd");
    s.restart_cmd = text("restartCmd");
    s.status_cmd = text("statusCmd");
    s.logs_cmd = text("logsCmd");
    s.log_file = text("logFile");
    return s;
}

ManagedService service_from_row(SQLite::Statement& q) {
    return record::from_row<ManagedService>(q, kServiceFields);
}

std::vector<ManagedService> query_services(SQLite::Statement& q, const std::string& param) {
    std::vector<ManagedService> out;
    try {
        q.bind(1, param);
        while (q.executeStep()) out.push_back(service_from_row(q));
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
    return out;
}

std::string upsert_service(SQLite::Database& db, const ManagedService& s) {
    std::string id = s.id.empty() ? new_uuid() : s.id;
    try {
        SQLite::Statement q(
            db,
            "INSERT INTO services (id,server_id,project_id,name,kind,target,start_cmd,stop_cmd,restart_cmd,status_cmd,logs_cmd,log_file)\n"
            "           VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\n"
            "           ON CONFLICT(id) DO UPDATE SET project_id=?3,name=?4,kind=?5,target=?6,start_cmd=?7,stop_cmd=?8,\n"
            "             restart_cmd=?9,status_cmd=?10,logs_cmd=?11,log_file=?12");
        q.bind(1, id);
        q.bind(2, s.server_id);
        if (s.project_id)
            q.bind(3, *s.project_id);
        else
            q.bind(3);
        int i = 4;
        for (const std::string* v : {&s.name, &s.kind, &s.target, &s.start_cmd, &s.stop_cmd, &s.restart_cmd,
                                     &s.status_cmd, &s.logs_cmd, &s.log_file})
            q.bind(i++, *v);
        q.exec();
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
    return id;
}

Json managed_list(AppState& st, const std::string& server_id) {
    auto rows = db_run(st, [&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT * FROM services WHERE server_id=?1 ORDER BY name");
        return query_services(q, server_id);
    });
    Json out = Json::array();
    for (const auto& s : rows) out.push_back(s.to_json());
    return out;
}

Json managed_save(AppState& st, const ManagedService& s) {
    if (s.kind != "custom") validate_arg(s.target, "service name");
    return db_run(st, [&](SQLite::Database& db) { return upsert_service(db, s); });
}

Json managed_delete(AppState& st, const std::string& id) {
    db_run(st, [&](SQLite::Database& db) {
        SQLite::Statement q(db, "DELETE FROM services WHERE id=?1");
        q.bind(1, id);
        return q.exec();
    });
    return nullptr;
}

Json managed_action(AppState& st, SessionCache& sv, const std::string& id, const std::string& action,
                    const ServiceLimits& limits) {
    std::optional<ManagedService> found = db_run(st, [&](SQLite::Database& db) {
        SQLite::Statement q(db, "SELECT * FROM services WHERE id=?1");
        auto rows = query_services(q, id);
        return rows.empty() ? std::nullopt : std::optional<ManagedService>(std::move(rows.front()));
    });
    if (!found) throw error_msg("service not found");
    const ManagedService& s = *found;
    auto session = sv.get_or_connect(st, s.server_id);
    CmdOutput out;
    if (s.kind == "custom") {
        const std::string& line = custom_line(s, action);
        if (trim_unicode(line).empty()) throw error_code(codes::NO_COMMAND);
        out = exec_as_root(session, fill_template("{} 2>&1", {line}), limits.action);
    } else {
        out = run_service_action(session, s.kind, action, s.target, limits.action);
    }
    log_service_action(st, action, fmt::format("[{}] {} {}", session->server.name, s.name, action), out);
    return out.to_json();
}

}  // namespace th::servers
