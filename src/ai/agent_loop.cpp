/*
 * Drives a conversation with a model until an answer holds no tool call. Each step builds the
 * provider family's JSON body from the history, sends it and cuts the streamed answer into lines;
 * a stream handler turns these into text events at once and gathers the fragments of tool calls,
 * which become whole calls only when the stream has ended. The loop then puts the answer into the
 * history, runs its calls and asks again. The reply string is shared by all steps and grows with
 * each one's text. A stop is looked for before each step and while data arrives.
 */
#include "ai/agent_loop.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>

#include "ai/services.hpp"
#include "core/state.hpp"
#include "core/error_codes.hpp"
#include "core/text.hpp"

namespace th::ai {

namespace {

constexpr std::size_t kErrorBodyCut = 800;
// Of a body outside 2xx only this much is kept (the error text shows 800 bytes of it); the rest is
// read and dropped.
constexpr std::size_t kErrorBodyKeep = 1024 * 1024;
// A stream line never grows past this without a line feed.
constexpr std::size_t kMaxLine = 32 * 1024 * 1024;

// JSON has no NaN or infinity, so these become null. The float is widened to double, so 0.7f is
// sent as about 0.69999999, not 0.7.
Json temperature_value(float t) {
    return std::isfinite(t) ? Json(static_cast<double>(t)) : Json(nullptr);
}

// What one answer gave; an empty calls list is what ends the loop.
struct StepResult {
    std::string text;
    std::vector<ToolCall> calls;
};

// Reads "data:" lines of an event stream for one provider family.
class StreamHandler {
  public:
    explicit StreamHandler(const TurnContext& ctx) : ctx_(ctx) {}
    virtual ~StreamHandler() = default;
    virtual void payload(const Json& j) = 0;
    virtual StepResult finish() = 0;
    const std::string& text() const { return text_; }

    // Takes one line without its line feed. Trimming also removes the carriage return of a CRLF
    // stream, and the space after "data:" is optional. Other fields, comments and blank lines are
    // ignored, since the payload itself tells its kind; data that is not valid JSON is dropped
    // without an error.
    void line(std::string_view raw) {
        std::string decoded = lossy_utf8(raw);
        std::string_view l = trim_unicode(decoded);
        if (l.size() < 5 || !l.starts_with("data:")) return;
        std::string_view data = trim_unicode(l.substr(5));
        if (skip(data)) return;
        Json j = Json::parse(data.begin(), data.end(), nullptr, false);
        if (j.is_discarded()) return;
        payload(j);
    }

  protected:
    virtual bool skip(std::string_view) const { return false; }
    // The piece is kept as well as sent, because the step's whole text is needed later for the
    // reply and the history.
    void text_piece(const std::string& piece) {
        text_ += piece;
        emit_ai_event(ctx_, "delta", piece);
    }
    // Called from finish(), so an error inside the stream surfaces only after the body has been
    // read. Pieces that came before it have already reached the page.
    void fail_if_stream_error() const {
        if (error_) throw error_msg("AI API error: " + *error_);
    }

    // Held by reference: the handler must not outlive the turn's context.
    const TurnContext& ctx_;
    std::string text_;
    std::optional<std::string> error_;
};

// Gives null for a missing key and also when j is no object, so lookups can be chained over JSON
// of any shape without throwing. The pointer leads into j and is good only while j lives
// unchanged.
const Json* member(const Json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}
const Json* string_member(const Json& j, const char* key) {
    const Json* m = member(j, key);
    return m && m->is_string() ? m : nullptr;
}
// A negative, fractional or non-numeric index counts as none. The unsigned case comes first
// because the integer test accepts unsigned values too, and a huge one would turn negative as
// int64_t.
std::optional<uint64_t> index_of(const Json& j) {
    const Json* m = member(j, "index");
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return m->get<uint64_t>();
    if (m->is_number_integer() && m->get<int64_t>() >= 0) return static_cast<uint64_t>(m->get<int64_t>());
    return std::nullopt;
}

// A tool call arrives in fragments, matched by index: the arguments {"path": and "a"} under index
// 0 join to {"path":"a"} in slot 0. Only the first choice of a payload is read, and payloads
// without choices are ignored.
class OpenAiStream : public StreamHandler {
  public:
    using StreamHandler::StreamHandler;

    bool skip(std::string_view data) const override { return data == "[DONE]"; }

    void payload(const Json& j) override {
        if (const Json* e = member(j, "error")) {
            error_ = e->dump();
            return;
        }
        const Json* choices = member(j, "choices");
        if (!choices || !choices->is_array() || choices->empty()) return;
        const Json* delta = member((*choices)[0], "delta");
        if (!delta) return;
        // Empty content sends no event.
        if (const Json* c = string_member(*delta, "content"); c && !c->get_ref<const std::string&>().empty())
            text_piece(c->get<std::string>());
        const Json* calls = member(*delta, "tool_calls");
        if (!calls || !calls->is_array()) return;
        for (const Json& el : *calls) {
            // An index-less fragment opens a slot after the last one.
            auto idx = index_of(el);
            // With slots 0 and 3 in use, a fragment without an index goes to 4; the very first
            // goes to 0. An index too large for int64_t is treated as missing.
            int64_t key = idx && *idx <= static_cast<uint64_t>(INT64_MAX)
                              ? static_cast<int64_t>(*idx)
                              : (slots_.empty() ? 0 : slots_.rbegin()->first + 1);
            ToolCallSlot& slot = slots_[key];
            // The id is replaced by a later one, while name and arguments grow piece by piece.
            if (const Json* id = string_member(el, "id")) slot.id = id->get<std::string>();
            if (const Json* fn = member(el, "function")) {
                if (const Json* n = string_member(*fn, "name")) slot.name += n->get_ref<const std::string&>();
                if (const Json* a = string_member(*fn, "arguments")) slot.arguments += a->get_ref<const std::string&>();
            }
        }
    }

    StepResult finish() override {
        fail_if_stream_error();
        // The text is moved out, so finish() may run only once and text() is of no use afterwards.
        return {std::move(text_), collect_tool_calls(slots_)};
    }

  private:
    ToolCallSlots slots_;
};

// A tool call opens with content_block_start, which carries id and name, and its arguments follow
// as input_json_delta pieces for the same index. Text deltas go straight to the page. Other event
// types, the stop events among them, are ignored.
class AnthropicStream : public StreamHandler {
  public:
    using StreamHandler::StreamHandler;

    void payload(const Json& j) override {
        const Json* t = string_member(j, "type");
        std::string type = t ? t->get<std::string>() : std::string();
        if (type == "error") {
            const Json* e = member(j, "error");
            const Json* m = e ? string_member(*e, "message") : nullptr;
            error_ = m ? m->get<std::string>() : std::string("unknown");
        } else if (type == "content_block_start") {
            const Json* block = member(j, "content_block");
            const Json* bt = block ? string_member(*block, "type") : nullptr;
            if (!bt || *bt != "tool_use") return;
            const Json* id = string_member(*block, "id");
            const Json* name = string_member(*block, "name");
            // A missing index counts as 0, here and for the deltas, so both still meet in the same
            // block. A second start with the same index replaces the first.
            blocks_[index_of(j).value_or(0)] =
                ToolCallSlot{id ? id->get<std::string>() : "", name ? name->get<std::string>() : "", ""};
        } else if (type == "content_block_delta") {
            const Json* delta = member(j, "delta");
            const Json* dt = delta ? string_member(*delta, "type") : nullptr;
            if (!dt) return;
            if (*dt == "input_json_delta") {
                auto it = blocks_.find(index_of(j).value_or(0));
                const Json* part = string_member(*delta, "partial_json");
                // Looked up with find, not [], so a piece for a block that was never opened is
                // dropped instead of creating a call without a name.
                if (it != blocks_.end() && part) it->second.arguments += part->get_ref<const std::string&>();
            } else if (*dt == "text_delta") {
                if (const Json* text = string_member(*delta, "text")) text_piece(text->get<std::string>());
            }
        }
    }

    StepResult finish() override {
        fail_if_stream_error();
        StepResult r{std::move(text_), {}};
        for (auto& [index, b] : blocks_) {
            // The pieces are no valid JSON on their own, so they are parsed only here. Empty,
            // broken or null arguments become {}, and the call is still made.
            std::string_view args = trim_unicode(b.arguments);
            Json input = args.empty() ? Json(nullptr) : Json::parse(args.begin(), args.end(), nullptr, false);
            if (input.is_discarded() || input.is_null()) input = Json::object();
            r.calls.push_back({b.id, b.name, std::move(input)});
        }
        return r;
    }

  private:
    std::map<uint64_t, ToolCallSlot> blocks_;
};

// A step's text joins the reply after a blank line; an empty one adds nothing.
void add_to_reply(std::string& reply, const std::string& text) {
    if (text.empty()) return;
    if (!reply.empty()) reply += "\n\n";
    reply += text;
}

// Sends the step's request and feeds the streamed body to the handler line by line. A cancelled
// step leaves what it streamed in the reply: the user has read it already.
StepResult stream_step(TurnContext& ctx, ProviderRequest req, StreamHandler& handler, std::string& reply) {
    long status = 0;
    std::string error_body, buffer;
    bool cancelled = false;
    req.http.timeout = ctx.ai.limits.agent_loop;
    // The status is noted as soon as the head arrives, because on_data needs it to tell an answer
    // from an error body.
    req.http.on_head = [&status](long s, const HttpHeaders&) { status = s; };
    // The assignment is meant: the result is returned and also remembered, so the code after the
    // request can tell a stop from an ordinary end.
    req.http.cancelled = [&ctx, &cancelled] { return cancelled = ctx.cancelled(); };
    req.http.on_data = [&](std::string_view chunk) {
        if (status < 200 || status > 299) {
            // The inner min keeps the unsigned subtraction from wrapping. With 1,000,000 bytes
            // kept, at most 48,576 more fit; at the limit nothing is added, yet the body is still
            // read on.
            error_body.append(chunk.substr(0, kErrorBodyKeep - std::min(kErrorBodyKeep, error_body.size())));
            return true;
        }
        if (ctx.cancelled()) {
            cancelled = true;
            return false;
        }
        // A chunk may end anywhere, even inside a character, so only whole lines are handed on.
        // From "a\nb\nc" the handler gets a and b, and c waits for the next chunk.
        buffer.append(chunk);
        std::size_t start = 0;
        for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1)
            handler.line(std::string_view(buffer).substr(start, lf - start));
        // Erased once for each chunk, not for each line, which would move the rest of the buffer
        // every time.
        buffer.erase(0, start);
        // Measured after the whole lines are gone, so many short lines in one large chunk do not
        // count against the limit.
        if (buffer.size() > kMaxLine) throw AppError::http("a stream line is longer than 32 MiB");
        return true;
    };
    HttpResponse res = send_request(ctx.st, req);
    // Looked at before the status, so a stopped request is reported as CANCELLED, whatever status
    // it had.
    if (cancelled) {
        add_to_reply(reply, handler.text());
        throw error_code(codes::CANCELLED);
    }
    if (res.status < 200 || res.status > 299) {
        std::string cut = truncate_output(lossy_utf8(error_body), kErrorBodyCut);
        throw error_msg(fmt::format("AI API error {} {}: {}", res.status, reason_phrase(res.status), cut));
    }
    // A last line without a line feed is dropped.
    return handler.finish();
}

std::optional<std::string> read_key(TurnContext& ctx, const AiProvider& p) {
    return provider_api_key(ctx.st, ctx.ai.creds, p.id);
}

StepResult openai_step(TurnContext& ctx, const AiProvider& p, const std::string& system,
                       const std::vector<AgentMessage>& history, const std::vector<ToolDef>& tools, std::string& reply) {
    Json body = openai_chat_body(p, system, history, tools);
    auto key = read_key(ctx, p);
    ProviderRequest req = provider_request(p, Endpoint::Chat, key, ctx.ai.limits.agent_loop);
    req.with_json_body(body);
    // A new handler for each step, so no text or call fragment carries over from the answer
    // before.
    OpenAiStream handler(ctx);
    return stream_step(ctx, std::move(req), handler, reply);
}

StepResult anthropic_step(TurnContext& ctx, const AiProvider& p, const std::string& system,
                          const std::vector<AgentMessage>& history, const std::vector<ToolDef>& tools,
                          std::string& reply) {
    Json body = anthropic_chat_body(p, system, history, tools);
    auto key = read_key(ctx, p);
    // Here a key is required before anything is sent; the OpenAI-compatible step passes a missing
    // key on to the request instead.
    if (!key) throw error_code(codes::NO_API_KEY);
    ProviderRequest req = provider_request(p, Endpoint::Chat, key, ctx.ai.limits.agent_loop);
    req.with_json_body(body);
    AnthropicStream handler(ctx);
    return stream_step(ctx, std::move(req), handler, reply);
}

// A user entry is the same plain message in both families; the other two kinds are the family's own.
template <class OnAssistant, class OnToolResult>
void for_each_entry(const std::vector<AgentMessage>& history, Json& messages, OnAssistant&& assistant,
                    OnToolResult&& tool_result) {
    for (const auto& m : history) {
        if (m.kind == AgentMessage::Kind::User)
            messages.push_back({{"role", "user"}, {"content", m.text}});
        else if (m.kind == AgentMessage::Kind::Assistant)
            assistant(m);
        else
            tool_result(m);
    }
}

}  // namespace

Json openai_chat_body(const AiProvider& p, const std::string& system, const std::vector<AgentMessage>& history,
                      const std::vector<ToolDef>& tools) {
    Json messages = Json::array();
    // This family takes the system prompt as the first message; the Anthropic body has a field of
    // its own for it.
    messages.push_back({{"role", "system"}, {"content", system}});
    for_each_entry(
        history, messages,
        [&](const AgentMessage& m) {
            // An answer that only called tools has no text, and its content is sent as null.
            Json a = {{"role", "assistant"}, {"content", m.text.empty() ? Json(nullptr) : Json(m.text)}};
            if (!m.tool_calls.empty()) {
                // The arguments travel as a string that holds JSON, hence dump(); the Anthropic
                // body carries the input as a plain object.
                Json calls = Json::array();
                for (const auto& c : m.tool_calls)
                    calls.push_back({{"id", c.id},
                                     {"type", "function"},
                                     {"function", {{"name", c.name}, {"arguments", c.input.dump()}}}});
                a["tool_calls"] = std::move(calls);
            }
            messages.push_back(std::move(a));
        },
        [&](const AgentMessage& m) {
            messages.push_back({{"role", "tool"}, {"tool_call_id", m.call_id}, {"content", m.text}});
        });
    Json body = {{"model", p.model}, {"messages", std::move(messages)}, {"stream", true}};
    // For a reasoning model the field is left out altogether.
    if (!is_reasoning_model(p.model)) body["temperature"] = temperature_value(p.temperature);
    bool openai_host = p.base_url.find(kOpenAiApiHost) != std::string::npos;
    // OpenAI's own host gets the newer field name, and every other base URL the older one that
    // compatible servers commonly know.
    body[openai_host ? "max_completion_tokens" : "max_tokens"] = p.max_tokens;
    // Without tools the field is left out instead of being sent as an empty list.
    if (!tools.empty()) {
        Json list = Json::array();
        for (const auto& t : tools)
            list.push_back({{"type", "function"},
                            {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.schema}}}});
        body["tools"] = std::move(list);
    }
    return body;
}

Json anthropic_chat_body(const AiProvider& p, const std::string& system, const std::vector<AgentMessage>& history,
                         const std::vector<ToolDef>& tools) {
    Json messages = Json::array();
    for_each_entry(
        history, messages,
        [&](const AgentMessage& m) {
            Json blocks = Json::array();
            if (!m.text.empty()) blocks.push_back({{"type", "text"}, {"text", m.text}});
            for (const auto& c : m.tool_calls)
                blocks.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.input}});
            // An entry with neither text nor calls would leave the content empty, so a placeholder
            // text stands in.
            if (blocks.empty()) blocks.push_back({{"type", "text"}, {"text", "…"}});
            messages.push_back({{"role", "assistant"}, {"content", std::move(blocks)}});
        },
        [&](const AgentMessage& m) {
            // The API expects the results of all calls of one answer in the next user message:
            // after two calls, one message with two tool_result blocks.
            Json block = {{"type", "tool_result"}, {"tool_use_id", m.call_id}, {"content", m.text}};
            // Consecutive results share one user message; a plain user text is never merged into.
            if (!messages.empty() && messages.back().value("role", "") == "user" && messages.back()["content"].is_array())
                messages.back()["content"].push_back(std::move(block));
            else
                messages.push_back({{"role", "user"}, {"content", Json::array({std::move(block)})}});
        });
    Json body = {{"model", p.model},
                 {"system", system},
                 {"messages", std::move(messages)},
                 {"max_tokens", p.max_tokens},
                 {"temperature", temperature_value(p.temperature)},
                 {"stream", true}};
    if (!tools.empty()) {
        Json list = Json::array();
        for (const auto& t : tools)
            list.push_back({{"name", t.name}, {"description", t.description}, {"input_schema", t.schema}});
        body["tools"] = std::move(list);
    }
    return body;
}

void run_agent_loop(TurnContext& ctx, const AiProvider& provider, const std::string& system_prompt,
                    std::vector<AgentMessage>& history, const std::vector<ToolDef>& tools, std::string& reply,
                    ext::ExtContext& ext, Json& steps) {
    bool anthropic = is_anthropic(provider);
    for (int calls = 0;;) {
        // Tested before the request: 14 calls are allowed, and if the 14th answer still asks for
        // tools, they run and then this throws.
        if (calls >= kMaxModelCalls) throw error_code(codes::MAX_STEPS);
        ++calls;
        // Catches a stop that came while the tools ran, before another request goes out.
        if (ctx.cancelled()) throw error_code(codes::CANCELLED);
        StepResult step = anthropic ? anthropic_step(ctx, provider, system_prompt, history, tools, reply)
                                    : openai_step(ctx, provider, system_prompt, history, tools, reply);
        // Added before the test for calls, so the text of steps that go on to use tools is part of
        // the reply too.
        add_to_reply(reply, step.text);
        if (step.calls.empty()) return;
        // The answer has to enter the history before its calls run, because a tool result refers
        // to a call id that the request must already have named.
        history.push_back(AgentMessage::assistant(step.text, step.calls));
        LoopState loop{ctx, history, ext, steps, &tools};
        for (const auto& call : step.calls) run_tool_step(loop, call);
    }
}

}  // namespace th::ai
