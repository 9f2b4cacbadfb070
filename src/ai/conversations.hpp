#pragma once
// The conversations and their messages, and the two maps through which the page reaches a running
// turn: its cancel flag and its pending approvals. The store functions take the open connection; the
// caller holds the database lock.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace th::ai {

struct ChatSession {
    std::string id;
    std::string title;
    std::optional<std::string> project_id;
    std::optional<std::string> server_id;
    std::string remote_root;
    std::optional<std::string> provider_id;
    std::string created_at;
    std::string updated_at;

    Json to_json() const;
};

struct ChatMessage {
    std::string id;
    std::string session_id;
    std::string role;
    std::string content;
    Json meta;
    std::string created_at;

    Json to_json() const;
};

struct ChatOpts {
    std::string model;
    std::string effort;
    std::string mode;
};

// Throw std::runtime_error with the reader's wording (for Args::record).
ChatSession read_chat_session(const Json& j);
// Absent or null is three empty fields.
ChatOpts read_chat_opts(const Json& j);

ChatSession chat_session_from_row(SQLite::Statement& q);
// A stored meta that is not JSON reads as null.
ChatMessage chat_message_from_row(SQLite::Statement& q);

bool is_conversation_message(const ChatMessage& m);

// No row is "chat not found".
ChatSession get_chat_session(SQLite::Database& db, const std::string& id);
// Inserts (an empty id gets a new one) or updates the row and answers it as stored. The record's own
// times are not used: a new row gets now in both, an existing one keeps its created_at.
ChatSession save_chat_session(SQLite::Database& db, const ChatSession& s);
// Most recently updated first.
std::vector<ChatSession> list_chat_sessions(SQLite::Database& db);
// Oldest first; equal times in insertion order.
std::vector<ChatMessage> list_chat_messages(SQLite::Database& db, const std::string& session_id);
// Stores a message and touches its conversation's updated_at.
ChatMessage append_chat_message(SQLite::Database& db, const std::string& session_id, const std::string& role,
                                const std::string& content, const Json& meta);

// The cancel flags of the conversations' turns.
class ChatCancels {
  public:
    // A fresh flag (not set) under the conversation, replacing an earlier one.
    std::shared_ptr<std::atomic<bool>> arm(const std::string& session_id);
    // Sets the flag when the conversation has one; nothing else.
    void cancel(const std::string& session_id);
    // A turn's end removes the entry only while it still holds the turn's own flag: an older turn
    // must not drop a newer turn's Stop.
    void release(const std::string& session_id, const std::shared_ptr<std::atomic<bool>>& flag);
    bool has(const std::string& session_id);

  private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags_;
};

// The approval requests a turn waits on, each answered at most once.
class Approvals {
  public:
    std::future<bool> add(const std::string& request_id);
    // Keeps the event that asked the question while it waits, so that a page whose event stream was
    // cut before the question reached it can be asked again. Nothing for a request already gone.
    void asked(const std::string& request_id, Json event);
    // The questions still waiting, each with the event that asked it, in the order they were asked.
    struct Waiting {
        std::string request_id;
        std::shared_ptr<const Json> event;
    };
    std::vector<Waiting> waiting() const;
    // Whether the request still waits for its answer.
    bool waits(const std::string& request_id) const;
    // Removes the request and hands it the answer; an unknown id does nothing. Whether the request
    // still waited and took this answer: a page that answers a question answered elsewhere is told so.
    bool answer(const std::string& request_id, bool approved);
    // Forgets a request whose wait ended another way.
    void remove(const std::string& request_id);

  private:
    struct Pending {
        std::promise<bool> answer;
        std::uint64_t order = 0;
        std::shared_ptr<const Json> event;
    };
    mutable std::mutex mu_;
    std::uint64_t next_order_ = 0;
    std::map<std::string, Pending> pending_;
};

}  // namespace th::ai
