#include "deploy/store.hpp"

#include <SQLiteCpp/Statement.h>

#include "core/error.hpp"
#include "core/rows.hpp"

namespace th {

Json DeployRecord::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["projectId"] = project_id;
    j["serverId"] = server_id;
    j["ts"] = ts;
    j["status"] = status;
    j["summary"] = summary;
    j["log"] = log;
    return j;
}

std::vector<DeployRecord> list_deploys(SQLite::Database& db, const std::optional<std::string>& project_id) {
    try {
        SQLite::Statement q(db, project_id
                                    ? "SELECT * FROM deploys WHERE project_id=?1 ORDER BY ts DESC LIMIT 100"
                                    : "SELECT * FROM deploys ORDER BY ts DESC LIMIT 100");
        if (project_id) q.bind(1, *project_id);
        std::vector<DeployRecord> out;
        while (q.executeStep()) {
            DeployRecord r;
            r.id = col_text(q, "id");
            r.project_id = col_text(q, "project_id");
            r.server_id = col_text(q, "server_id");
            r.ts = col_text(q, "ts");
            r.status = col_text(q, "status");
            r.summary = col_text(q, "summary");
            r.log = col_text(q, "log");
            out.push_back(std::move(r));
        }
        return out;
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

}  // namespace th
