/*
 * Stores chat sessions and their messages in SQLite and converts them to and from rows and JSON.
 * It also keeps two tables in memory, each behind its own mutex: the cancel flags of running turns
 * by session, and the approval questions still open by request id. A turn arms a flag and hands
 * the same one back on release. A question is added first, then given its event, and leaves the
 * table when it is answered or removed.
 */
#include "ai/conversations.hpp"

#include <algorithm>
#include <tuple>

#include "core/error.hpp"
#include "core/ids.hpp"
#include "core/record.hpp"
#include "core/record_json.hpp"
#include "core/rows.hpp"
#include "core/time.hpp"

namespace th::ai {

namespace {

// Each entry ties a JSON name and a column name to a member, for both to_json and from_row.
// read_chat_session and the SQL in save_chat_session name the fields themselves, so a new field
// must be added there as well.
const auto kSessionFields = std::make_tuple(
    record::field("id", "id", &ChatSession::id), record::field("title", "title", &ChatSession::title),
    record::field("projectId", "project_id", &ChatSession::project_id),
    record::field("serverId", "server_id", &ChatSession::server_id),
    record::field("remoteRoot", "remote_root", &ChatSession::remote_root),
    record::field("providerId", "provider_id", &ChatSession::provider_id),
    record::field("createdAt", "created_at", &ChatSession::created_at),
    record::field("updatedAt", "updated_at", &ChatSession::updated_at));

// An absent value is bound as NULL, which keeps it distinct from an empty text.
void bind_opt(SQLite::Statement& q, int i, const std::optional<std::string>& v) {
    if (v)
        q.bind(i, *v);
    else
        q.bind(i);
}

std::string opt_text_field(const Json& j, const char* key) {
    return record::opt_string(j, key).value_or("");
}

}  // namespace

Json ChatSession::to_json() const {
    return record::to_json(*this, kSessionFields);
}

Json ChatMessage::to_json() const {
    return Json{{"id", id},           {"sessionId", session_id}, {"role", role},
                {"content", content}, {"meta", meta},            {"createdAt", created_at}};
}

ChatSession read_chat_session(const Json& j) {
    if (!j.is_object()) throw std::runtime_error(invalid_type_reason(j, "struct ChatSession"));
    ChatSession s;
    s.id = record::req_string(j, "id");
    s.title = record::req_string(j, "title");
    s.project_id = record::opt_string(j, "projectId");
    s.server_id = record::opt_string(j, "serverId");
    s.remote_root = record::req_string(j, "remoteRoot");
    s.provider_id = record::opt_string(j, "providerId");
    s.created_at = record::req_string(j, "createdAt");
    s.updated_at = record::req_string(j, "updatedAt");
    return s;
}

ChatOpts read_chat_opts(const Json& j) {
    // Null counts as no options at all, while any other value that is not an object is refused.
    if (j.is_null()) return {};
    if (!j.is_object()) throw std::runtime_error(invalid_type_reason(j, "struct ChatOpts"));
    return {opt_text_field(j, "model"), opt_text_field(j, "effort"), opt_text_field(j, "mode")};
}

ChatSession chat_session_from_row(SQLite::Statement& q) {
    return record::from_row<ChatSession>(q, kSessionFields);
}

ChatMessage chat_message_from_row(SQLite::Statement& q) {
    ChatMessage m;
    m.id = col_text(q, "id");
    m.session_id = col_text(q, "session_id");
    m.role = col_text(q, "role");
    m.content = col_text(q, "content");
    // Parsing without exceptions lets a message with unreadable meta load with null in its place,
    // so one bad row does not make the whole conversation unreadable.
    m.meta = Json::parse(col_text(q, "meta"), nullptr, false);
    if (m.meta.is_discarded()) m.meta = nullptr;
    m.created_at = col_text(q, "created_at");
    return m;
}

// The content check leaves out answers stored empty, such as those of failed turns.
bool is_conversation_message(const ChatMessage& m) {
    return (m.role == "user" || m.role == "assistant") && !m.content.empty();
}

ChatSession get_chat_session(SQLite::Database& db, const std::string& id) {
    SQLite::Statement q(db, "SELECT * FROM chat_sessions WHERE id=?1");
    q.bind(1, id);
    if (!q.executeStep()) throw error_msg("chat not found");
    return chat_session_from_row(q);
}

// An empty id makes a new session. The times in the given record are ignored: an insert uses the
// current time for both, and an update changes only updated_at. The row is read back so that the
// caller gets the created_at really stored.
ChatSession save_chat_session(SQLite::Database& db, const ChatSession& s) {
    std::string id = s.id.empty() ? new_uuid() : s.id;
    std::string now = now_rfc3339();
    SQLite::Statement q(db,
                        "INSERT INTO chat_sessions (id,title,project_id,server_id,remote_root,provider_id,created_at,"
                        "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?7) ON CONFLICT(id) DO UPDATE SET title=?2,"
                        "project_id=?3,server_id=?4,remote_root=?5,provider_id=?6,updated_at=?7");
    q.bind(1, id);
    q.bind(2, s.title);
    bind_opt(q, 3, s.project_id);
    bind_opt(q, 4, s.server_id);
    q.bind(5, s.remote_root);
    bind_opt(q, 6, s.provider_id);
    q.bind(7, now);
    q.exec();
    return get_chat_session(db, id);
}

std::vector<ChatSession> list_chat_sessions(SQLite::Database& db) {
    SQLite::Statement q(db, "SELECT * FROM chat_sessions ORDER BY updated_at DESC");
    std::vector<ChatSession> out;
    while (q.executeStep()) out.push_back(chat_session_from_row(q));
    return out;
}

std::vector<ChatMessage> list_chat_messages(SQLite::Database& db, const std::string& session_id) {
    // Messages with the same created_at are ordered by rowid; without it their order would be
    // undefined.
    SQLite::Statement q(db, "SELECT * FROM chat_messages WHERE session_id=?1 ORDER BY created_at, rowid");
    q.bind(1, session_id);
    std::vector<ChatMessage> out;
    while (q.executeStep()) out.push_back(chat_message_from_row(q));
    return out;
}

ChatMessage append_chat_message(SQLite::Database& db, const std::string& session_id, const std::string& role,
                                const std::string& content, const Json& meta) {
    ChatMessage m{new_uuid(), session_id, role, content, meta, now_rfc3339()};
    SQLite::Statement ins(db,
                          "INSERT INTO chat_messages (id,session_id,role,content,meta,created_at) "
                          "VALUES (?1,?2,?3,?4,?5,?6)");
    ins.bind(1, m.id);
    ins.bind(2, m.session_id);
    ins.bind(3, m.role);
    ins.bind(4, m.content);
    // dump throws on text that is not valid UTF-8; nothing has been stored by then.
    ins.bind(5, m.meta.dump());
    ins.bind(6, m.created_at);
    ins.exec();
    // The new time moves the session to the front of list_chat_sessions.
    SQLite::Statement touch(db, "UPDATE chat_sessions SET updated_at=?2 WHERE id=?1");
    touch.bind(1, session_id);
    touch.bind(2, now_rfc3339());
    touch.exec();
    return m;
}

// Arming a session again replaces its flag. The earlier turn keeps its own through the shared
// pointer, but cancel no longer reaches it.
std::shared_ptr<std::atomic<bool>> ChatCancels::arm(const std::string& session_id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(mu_);
    flags_[session_id] = flag;
    return flag;
}

// Only raises the flag; the turn stops when it next looks at it. The entry stays until release, so
// has still answers true meanwhile.
void ChatCancels::cancel(const std::string& session_id) {
    std::lock_guard lk(mu_);
    auto it = flags_.find(session_id);
    if (it != flags_.end()) it->second->store(true);
}

void ChatCancels::release(const std::string& session_id, const std::shared_ptr<std::atomic<bool>>& flag) {
    std::lock_guard lk(mu_);
    auto it = flags_.find(session_id);
    // The pointers are compared because a newer turn may have armed the session since. If turn 1
    // ends after turn 2 armed, erasing by id alone would leave turn 2 impossible to cancel.
    if (it != flags_.end() && it->second == flag) flags_.erase(it);
}

bool ChatCancels::has(const std::string& session_id) {
    std::lock_guard lk(mu_);
    return flags_.count(session_id) > 0;
}

std::future<bool> Approvals::add(const std::string& request_id) {
    std::lock_guard lk(mu_);
    auto& p = pending_[request_id];
    // An id used again starts over: the old promise is dropped, and whoever still waits on its
    // future gets a broken_promise error.
    p = Pending{};
    p.order = next_order_++;
    return p.answer.get_future();
}

void Approvals::asked(const std::string& request_id, Json event) {
    auto kept = std::make_shared<const Json>(std::move(event));
    std::lock_guard lk(mu_);
    // The question may have been answered or removed by now; the event is then dropped and no
    // entry is made for it.
    if (auto it = pending_.find(request_id); it != pending_.end()) it->second.event = std::move(kept);
}

// Lists the questions whose event is known, in the order they were added. The table itself is not
// in that order, hence the number taken in add. Only pointers to the events are copied under the
// lock, and the sorting is done after it is released.
std::vector<Approvals::Waiting> Approvals::waiting() const {
    std::vector<std::pair<std::uint64_t, Waiting>> found;
    {
        std::lock_guard lk(mu_);
        for (const auto& [id, p] : pending_)
            if (p.event) found.push_back({p.order, Waiting{id, p.event}});
    }
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Waiting> out;
    out.reserve(found.size());
    for (auto& f : found) out.push_back(std::move(f.second));
    return out;
}

// Also true for a question that has no event yet, which waiting leaves out.
bool Approvals::waits(const std::string& request_id) const {
    std::lock_guard lk(mu_);
    return pending_.count(request_id) > 0;
}

bool Approvals::answer(const std::string& request_id, bool approved) {
    std::promise<bool> p;
    {
        std::lock_guard lk(mu_);
        auto it = pending_.find(request_id);
        if (it == pending_.end()) return false;
        // Taking the promise out and erasing the entry under one lock lets just one answer win. Of
        // two windows answering at once, the second finds no entry and gets false; a second
        // set_value would throw.
        p = std::move(it->second.answer);
        pending_.erase(it);
    }
    // A waiter that is gone leaves the answer unread; that is no error.
    p.set_value(approved);
    return true;
}

// Drops the question without an answer, so a future still being waited on would fail with
// broken_promise.
void Approvals::remove(const std::string& request_id) {
    std::lock_guard lk(mu_);
    pending_.erase(request_id);
}

}  // namespace th::ai
