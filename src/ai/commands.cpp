#include <SQLiteCpp/Statement.h>

#include "ai/services.hpp"
#include "core/state.hpp"

namespace th::ai {

void register_commands(CommandRegistry& r) {
    r.quick("chat_session_delete", [](AppState& st, const Args& a) -> Json {
        std::string id = a.str("id");
        auto db = st.db.lock();
        SQLite::Statement q(*db, "DELETE FROM chat_sessions WHERE id=?1");
        q.bind(1, id);
        q.exec();
        return nullptr;
    });
}

}  // namespace th::ai
