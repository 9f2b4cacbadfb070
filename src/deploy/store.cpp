/*
 * Reads past runs from the deploys table and turns them into JSON. One table of fields pairs each
 * member with its JSON key and its column and serves both directions, so a new member has to be
 * added there to be read and shown.
 */
#include "deploy/store.hpp"

#include <SQLiteCpp/Statement.h>

#include "core/error.hpp"
#include "core/record.hpp"

namespace th {

namespace {
const auto kDeployFields = std::make_tuple(
    record::field("id", "id", &DeployRecord::id), record::field("projectId", "project_id", &DeployRecord::project_id),
    record::field("serverId", "server_id", &DeployRecord::server_id), record::field("ts", "ts", &DeployRecord::ts),
    record::field("status", "status", &DeployRecord::status),
    record::field("summary", "summary", &DeployRecord::summary), record::field("log", "log", &DeployRecord::log));
}  // namespace

Json DeployRecord::to_json() const {
    return record::to_json(*this, kDeployFields);
}

std::vector<DeployRecord> list_deploys(SQLite::Database& db, const std::optional<std::string>& project_id) {
    try {
        // Only the first statement has a parameter; binding one that a statement lacks is an error
        // in SQLite, hence the same condition on the bind below.
        SQLite::Statement q(db, project_id
                                    ? "SELECT * FROM deploys WHERE project_id=?1 ORDER BY ts DESC LIMIT 100"
                                    : "SELECT * FROM deploys ORDER BY ts DESC LIMIT 100");
        if (project_id) q.bind(1, *project_id);
        std::vector<DeployRecord> out;
        while (q.executeStep()) out.push_back(record::from_row<DeployRecord>(q, kDeployFields));
        return out;
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

}  // namespace th
