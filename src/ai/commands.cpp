#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "ai/chat_turn.hpp"
#include "ai/models.hpp"
#include "ai/provider_test.hpp"
#include "ai/services.hpp"
#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/state.hpp"

namespace th::ai {

namespace {

AiProvider provider_by_id(AppState& st, const std::string& id) {
    auto db = st.db.lock();
    return get_provider(*db, id);
}

Json provider_save(AppState& st, const Assistant& ai, const AiProviderInput& in) {
    check_provider_input(in);
    std::string id;
    {
        auto db = st.db.lock();
        id = upsert_provider(*db, in);
    }
    try {
        st.exec.blocking([&] { ai.creds.store_secret(provider_account(id), in.api_key); });
    } catch (const AppError& e) {
        log_activity(st, "warning", "ai", "AI provider saved without its API key: " + in.name,
                     fmt::format("{}: {}", in.model, e.display()));
        // The row stays; the page must learn its id, or saving again would add a second provider.
        throw error_code(codes::SAVED_WITHOUT_SECRET, id + "::" + e.display());
    }
    log_activity(st, "success", "ai", "AI provider saved: " + in.name, in.model);
    return id;
}

Json providers_list(AppState& st, const Assistant& ai) {
    std::vector<AiProvider> list;
    {
        auto db = st.db.lock();
        list = list_providers(*db);
    }
    return st.exec.blocking([&] {
        Json out = Json::array();
        for (auto& p : list) {
            try {
                p.has_key = ai.creds.get_secret(provider_account(p.id)).has_value();
            } catch (const AppError&) {
                p.has_key = false;
            }
            out.push_back(p.to_json());
        }
        return out;
    });
}

Json provider_delete(AppState& st, const Assistant& ai, const std::string& id) {
    // The key goes before the record: a keyring that is there but fails (a locked one) still holds it,
    // and the record stays so that deleting it again once the keyring is open removes it. A keyring
    // that is not there holds nothing that can be removed now.
    bool reached = st.exec.blocking([&] { return ai.creds.clear_secret(provider_account(id)); });
    std::optional<std::string> name;
    {
        auto db = st.db.lock();
        name = delete_provider_row(*db, id);
    }
    std::string message = "AI provider deleted: " + name.value_or(id);
    if (!reached) message += " (no keyring could be reached; one that is not running now may still hold its key)";
    log_activity(st, "warning", "ai", std::move(message), id);
    return nullptr;
}

// Each with whether a turn of it runs now: a page whose program was restarted under it (the turns
// went with the old program) ends the turns it still shows as running.
Json sessions_json(const std::vector<ChatSession>& list, ChatCancels& running) {
    Json out = Json::array();
    for (const auto& s : list) {
        Json j = s.to_json();
        j["running"] = running.has(s.id);
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace

void register_commands(CommandRegistry& r, Assistant& assistant) {
    Assistant* ai = &assistant;

    r.task("ai_provider_save", [ai](AppState& st, const Args& a) -> Json {
        AiProviderInput in = a.record<AiProviderInput>("input", read_provider_input);
        return provider_save(st, *ai, in);
    });
    r.task("ai_providers_list", [ai](AppState& st, const Args&) -> Json { return providers_list(st, *ai); });
    r.task("ai_provider_delete", [ai](AppState& st, const Args& a) -> Json {
        std::string id = a.str("id");
        return provider_delete(st, *ai, id);
    });
    r.task("ai_models", [ai](AppState& st, const Args& a) -> Json {
        std::string id = a.str("id");
        AiProvider p = provider_by_id(st, id);
        Json out = Json::array();
        for (auto& name : provider_models(st, ai->creds, p, ai->limits.model_list)) out.push_back(name);
        return out;
    });
    r.task("ai_provider_test", [ai](AppState& st, const Args& a) -> Json {
        std::string id = a.str("id");
        AiProvider p = provider_by_id(st, id);
        return test_provider(st, ai->creds, p, ai->limits.connection_test, ai->limits.cli);
    });

    r.quick("chat_sessions", [ai](AppState& st, const Args&) -> Json {
        std::vector<ChatSession> list;
        {
            auto db = st.db.lock();
            list = list_chat_sessions(*db);
        }
        return sessions_json(list, ai->cancels);
    });
    r.quick("chat_session_save", [](AppState& st, const Args& a) -> Json {
        ChatSession s = a.record<ChatSession>("session", read_chat_session);
        auto db = st.db.lock();
        return save_chat_session(*db, s).to_json();
    });
    r.quick("chat_messages", [](AppState& st, const Args& a) -> Json {
        std::string id = a.str("sessionId");
        auto db = st.db.lock();
        Json out = Json::array();
        for (const auto& m : list_chat_messages(*db, id)) out.push_back(m.to_json());
        return out;
    });
    // The conversation's messages go with it through the foreign key's cascade.
    r.quick("chat_session_delete", [](AppState& st, const Args& a) -> Json {
        std::string id = a.str("id");
        auto db = st.db.lock();
        SQLite::Statement q(*db, "DELETE FROM chat_sessions WHERE id=?1");
        q.bind(1, id);
        q.exec();
        return nullptr;
    });
    r.quick("chat_cancel", [ai](AppState&, const Args& a) -> Json {
        std::string id = a.str("sessionId");
        ai->cancels.cancel(id);
        return nullptr;
    });
    // Answers once the turn is started; the turn runs on a thread of its own.
    r.long_run("chat_send", [ai](AppState& st, const Args& a) -> Json {
        std::string id = a.str("sessionId");
        std::string text = a.str("text");
        ChatOpts opts = a.has("opts") ? a.record<ChatOpts>("opts", read_chat_opts) : ChatOpts{};
        chat_send(st, *ai, id, text, opts);
        return nullptr;
    });
    r.quick("ai_approve", [ai](AppState&, const Args& a) -> Json {
        std::string id = a.str("requestId");
        bool approved = a.boolean("approved");
        // False for a question no longer waiting (answered in another window, or its turn ended).
        return ai->approvals.answer(id, approved);
    });
}

}  // namespace th::ai
