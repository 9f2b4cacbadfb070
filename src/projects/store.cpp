/*
 * Keeps project records in the projects table and converts them between rows, Project values and
 * JSON. Rows become Project values in project_from_row, whose column reads check the stored type.
 * insert_project and update_project finish with get_project, so callers get the record as stored,
 * and pin_project loads a record, changes its pin and saves it through update_project. Database
 * work runs inside guarded, which turns SQLite and JSON library exceptions into AppError;
 * project_from_json stays outside it and throws runtime_error itself.
 */
#include "projects/store.hpp"

#include "core/record_json.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <stdexcept>

#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "projects/category.hpp"
#include "projects/discovery.hpp"

namespace th::projects {

using record::field;
using record::list_json;
using record::opt_string;
using record::optional_field;
using record::req_string;
using record::string_list;

namespace {

// List columns hold JSON text; parse_string_list reads it back in project_from_row.
std::string compact_list(const std::vector<std::string>& v) {
    return list_json(v).dump();
}

// Text is the default, so a code not listed here is also reported as Text.
const char* sqlite_type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_BLOB:
            return "Blob";
        case SQLITE_NULL:
            return "Null";
        default:
            return "Text";
    }
}

AppError column_type_error(SQLite::Column& c, int index) {
    return AppError::db(fmt::format("Invalid column type {} at index: {}, name: {}",
                                    sqlite_type_name(c.getType()), index, c.getName()));
}

// Row reader by column name: text columns must hold text; optional ones may be NULL.
class RowReader {
  public:
    explicit RowReader(SQLite::Statement& st) : st_(st) {}

    // getString would convert a number or NULL to text without complaint, so the type is checked
    // first. A column absent from the result makes getColumnIndex throw, which guarded reports as
    // a database error.
    std::string text(const char* name) {
        int i = st_.getColumnIndex(name);
        SQLite::Column c = st_.getColumn(i);
        if (c.getType() != SQLITE_TEXT) throw column_type_error(c, i);
        return c.getString();
    }
    std::optional<std::string> opt_text(const char* name) {
        int i = st_.getColumnIndex(name);
        SQLite::Column c = st_.getColumn(i);
        // NULL becomes an empty optional; an empty string stays a value.
        if (c.isNull()) return std::nullopt;
        if (c.getType() != SQLITE_TEXT) throw column_type_error(c, i);
        return c.getString();
    }
    int64_t integer(const char* name) {
        int i = st_.getColumnIndex(name);
        SQLite::Column c = st_.getColumn(i);
        if (c.getType() != SQLITE_INTEGER) throw column_type_error(c, i);
        return c.getInt64();
    }

  private:
    // A reference to the caller's statement, so a read sees the row it currently stands on and the
    // reader must not outlive it.
    SQLite::Statement& st_;
};

// Turns library failures met inside a store function into the store's error kinds.
template <class F>
auto guarded(F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const AppError&) {
        // Already of the right kind, for instance from column_type_error, so it passes unchanged.
        throw;
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    } catch (const nlohmann::json::exception& e) {
        throw AppError::json(e.what());
    }
}

// ---- reading the JSON form ---------------------------------------------------------------------

}  // namespace

// Empty optionals are written as null, so the object has the same keys for each project.
Json project_to_json(const Project& p) {
    Json j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["path"] = p.path;
    j["stacks"] = list_json(p.stacks);
    j["platform"] = p.platform;
    j["tags"] = list_json(p.tags);
    j["favorite"] = p.favorite;
    j["color"] = p.color;
    j["notes"] = p.notes;
    j["deploy"] = p.deploy ? deploy_config_to_json(*p.deploy) : Json(nullptr);
    j["createdAt"] = p.created_at;
    j["updatedAt"] = p.updated_at;
    j["lastScanAt"] = p.last_scan_at ? Json(*p.last_scan_at) : Json(nullptr);
    j["serverId"] = p.server_id ? Json(*p.server_id) : Json(nullptr);
    j["remotePath"] = p.remote_path;
    j["remoteExtra"] = list_json(p.remote_extra);
    j["category"] = p.category;
    return j;
}

// Fields are read in a fixed order, so the first bad one decides the error. remotePath,
// remoteExtra and category may be absent and then keep the defaults of Project.
Project project_from_json(const Json& j) {
    if (!j.is_object()) throw std::runtime_error(invalid_type_reason(j, "struct Project"));
    Project p;
    p.id = req_string(j, "id");
    p.name = req_string(j, "name");
    p.path = req_string(j, "path");
    p.stacks = string_list(field(j, "stacks"));
    p.platform = req_string(j, "platform");
    p.tags = string_list(field(j, "tags"));
    const Json& fav = field(j, "favorite");
    if (!fav.is_boolean()) throw std::runtime_error(invalid_type_reason(fav, "a boolean"));
    p.favorite = fav.get<bool>();
    p.color = req_string(j, "color");
    p.notes = req_string(j, "notes");
    if (const Json* d = optional_field(j, "deploy")) {
        p.deploy = deploy_config_from_value(*d);
    }
    p.created_at = req_string(j, "createdAt");
    p.updated_at = req_string(j, "updatedAt");
    p.last_scan_at = opt_string(j, "lastScanAt");
    p.server_id = opt_string(j, "serverId");
    if (auto it = j.find("remotePath"); it != j.end()) {
        // An absent key is fine, but an explicit null is an error.
        if (!it->is_string()) throw std::runtime_error(invalid_type_reason(*it, "a string"));
        p.remote_path = it->get<std::string>();
    }
    if (auto it = j.find("remoteExtra"); it != j.end()) p.remote_extra = string_list(*it);
    if (auto it = j.find("category"); it != j.end()) {
        if (!it->is_string()) throw std::runtime_error(invalid_type_reason(*it, "a string"));
        p.category = it->get<std::string>();
    }
    return p;
}

// The caller must have stepped the statement to a row. Columns are found by name, so their order
// is free, but the result must contain the ones read here.
Project project_from_row(SQLite::Statement& row) {
    return guarded([&] {
        RowReader r(row);
        Project p;
        p.deploy = deploy_config_from_column(r.opt_text("deploy"));
        p.id = r.text("id");
        p.name = r.text("name");
        p.path = r.text("path");
        p.stacks = parse_string_list(r.text("stacks"));
        p.platform = r.text("platform");
        p.tags = parse_string_list(r.text("tags"));
        p.favorite = r.integer("favorite") != 0;
        p.color = r.text("color");
        p.notes = r.text("notes");
        p.created_at = r.text("created_at");
        p.updated_at = r.text("updated_at");
        p.last_scan_at = r.opt_text("last_scan_at");
        p.server_id = r.opt_text("server_id");
        p.remote_path = r.text("remote_path");
        p.remote_extra = parse_string_list(r.text("remote_extra"));
        p.category = r.text("category");
        return p;
    });
}

Project get_project(SQLite::Database& db, const std::string& id) {
    auto found = guarded([&]() -> std::optional<Project> {
        SQLite::Statement st(db, "SELECT * FROM projects WHERE id=?1");
        st.bind(1, id);
        if (!st.executeStep()) return std::nullopt;
        return project_from_row(st);
    });
    if (!found) throw error_msg("project not found");
    // Moving out of the optional saves a copy of the whole record.
    return std::move(*found);
}

// NOCASE ignores case for ASCII letters alone. One unreadable row makes the whole call throw
// instead of being skipped.
std::vector<Project> list_projects(SQLite::Database& db) {
    return guarded([&] {
        SQLite::Statement st(db, "SELECT * FROM projects ORDER BY favorite DESC, name COLLATE NOCASE");
        std::vector<Project> out;
        while (st.executeStep()) out.push_back(project_from_row(st));
        return out;
    });
}

// Columns not named in the INSERT take the table's defaults, and get_project reads them back. ?6
// is used twice, so created_at and updated_at start equal.
Project insert_project(SQLite::Database& db, const DiscoveredProject& item) {
    std::string id = new_uuid();
    std::string now = now_rfc3339();
    std::string stacks = compact_list(item.stacks);
    std::string category = category_from_path(item.path);
    guarded([&] {
        SQLite::Statement st(
            db,
            "INSERT INTO projects (id,name,path,stacks,platform,created_at,updated_at,category) "
            "VALUES (?1,?2,?3,?4,?5,?6,?6,?7)");
        st.bind(1, id);
        st.bind(2, item.name);
        st.bind(3, item.path);
        st.bind(4, stacks);
        st.bind(5, item.platform);
        st.bind(6, now);
        st.bind(7, category);
        st.exec();
        return 0;
    });
    return get_project(db, id);
}

// Saves the editable fields; path, stacks, last_scan_at and remote_extra are not in the UPDATE, so
// changes to them are dropped and the returned record shows the stored values. An unknown id
// updates no row, and get_project then throws.
Project update_project(SQLite::Database& db, const Project& project) {
    Project p = project;
    if (p.deploy) {
        // The pin lives in two places, and deploy wins. With deploy server "a" and project server
        // "b", both become "a"; with an empty deploy server, "b" is copied into deploy.
        if (!p.deploy->server_id.empty()) {
            p.server_id = p.deploy->server_id;
            p.remote_path = p.deploy->remote_path;
        } else if (p.server_id) {
            p.deploy->server_id = *p.server_id;
            p.deploy->remote_path = p.remote_path;
        }
    }
    // An empty id is stored as NULL, so "no pin" has one form in the column.
    std::optional<std::string> server_id;
    if (p.server_id && !p.server_id->empty()) server_id = p.server_id;
    std::optional<std::string> deploy;
    if (p.deploy) deploy = serialize_deploy_config(*p.deploy);
    std::string tags = compact_list(p.tags);
    std::string now = now_rfc3339();
    std::string remote_path(trim_unicode(p.remote_path));
    guarded([&] {
        SQLite::Statement st(
            db,
            "UPDATE projects SET name=?2, tags=?3, favorite=?4, color=?5, notes=?6, deploy=?7, "
            "platform=?8, updated_at=?9, server_id=?10, remote_path=?11, category=?12 WHERE id=?1");
        st.bind(1, p.id);
        st.bind(2, p.name);
        st.bind(3, tags);
        st.bind(4, p.favorite ? 1 : 0);
        st.bind(5, p.color);
        st.bind(6, p.notes);
        // bind with just an index binds NULL.
        if (deploy)
            st.bind(7, *deploy);
        else
            st.bind(7);
        st.bind(8, p.platform);
        st.bind(9, now);
        if (server_id)
            st.bind(10, *server_id);
        else
            st.bind(10);
        st.bind(11, remote_path);
        st.bind(12, p.category);
        st.exec();
        return 0;
    });
    return get_project(db, p.id);
}

// A missing or empty server id clears the pin, and remote_path is then ignored.
Project pin_project(SQLite::Database& db, const std::string& project_id,
                    const std::optional<std::string>& server_id, const std::string& remote_path) {
    Project p = get_project(db, project_id);
    if (server_id && !server_id->empty()) {
        p.server_id = *server_id;
        p.remote_path = std::string(trim_unicode(remote_path));
    } else {
        p.server_id.reset();
        p.remote_path.clear();
    }
    // Both places must change together, or update_project would copy the old deploy server back
    // over the new pin.
    if (p.deploy) {
        p.deploy->server_id = p.server_id.value_or("");
        p.deploy->remote_path = p.remote_path;
    }
    return update_project(db, p);
}

}  // namespace th::projects
