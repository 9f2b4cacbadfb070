#include "core/settings.hpp"

#include <SQLiteCpp/Statement.h>

#include <map>

#include "app/bind.hpp"
#include "core/activity.hpp"
#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/rows.hpp"
#include "core/state.hpp"

namespace th {

std::optional<std::string> get_setting(SQLite::Database& db, std::string_view key) {
    try {
        SQLite::Statement q(db, "SELECT value FROM settings WHERE key=?1");
        q.bind(1, std::string(key));
        if (!q.executeStep()) return std::nullopt;
        return col_text(q, "value");
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

void set_setting(SQLite::Database& db, std::string_view key, std::string_view value) {
    try {
        SQLite::Statement q(
            db, "INSERT INTO settings (key,value) VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=?2");
        q.bind(1, std::string(key));
        q.bind(2, std::string(value));
        q.exec();
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

namespace {
// Keys the page may write: short, and made only of ASCII letters, digits, ".", "_" and "-", so a key
// can never carry a path, a blank or anything a reader would have to escape.
bool valid_key(std::string_view key) {
    if (key.size() > 64) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Json settings_all(AppState& st, const Args&) {
    std::map<std::string, std::string> rows;  // byte order of the keys
    {
        auto db = st.db.lock();
        try {
            SQLite::Statement q(db.conn(), "SELECT key,value FROM settings");
            while (q.executeStep()) rows[col_text(q, "key")] = col_text(q, "value");
        } catch (const SQLite::Exception& e) {
            throw AppError::db(e.what());
        }
    }
    Json out = Json::object();
    for (auto& [k, v] : rows) out[k] = std::move(v);
    return out;
}

Json setting_set(AppState& st, const Args& a) {
    std::string key = a.str("key");
    std::string value = a.str("value");
    if (!valid_key(key)) throw error_msg("invalid key");
    {
        auto db = st.db.lock();
        set_setting(db.conn(), key, value);
    }
    if (key == "ai_auto_approve_all")
        log_activity(st, "warning", "security", "AI auto-approve set to " + value);
    return nullptr;
}
}  // namespace

void bind_settings_commands(Dispatcher& d) {
    d.bind("settings_all", settings_all);
    d.bind("setting_set", setting_set);
}

}  // namespace th
