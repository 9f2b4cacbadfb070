/*
 * Builds, sends and interprets the HTTP requests to model providers. provider_request sets the
 * method, address, time limit and key headers, with_json_body adds the content, and send_request
 * passes the result to the shared HTTP client. Problems found while building are kept in the
 * request and thrown when it is sent, which lets the builder calls be chained. post_chat_once
 * joins these steps for one complete answer, while the tool-call helpers work on slots that a
 * caller has filled.
 */
#include "ai/requests.hpp"

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "platform/credentials.hpp"

namespace th::ai {

namespace {

constexpr std::string_view kJsonType = "application/json";

bool header_value_ok(std::string_view v) {
    // Control characters other than tab are refused, since a line break in a key could start
    // another header. The unsigned type matters: as negative chars, bytes from 0x80 up would fail
    // the comparison with 0x20.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool is_anthropic(const AiProvider& p) {
    return p.kind == "anthropic";
}

// Only the first five characters decide, and no character outside ASCII lower-cases into one of
// "o", "g", "p", "t", "-" or a digit, so lowering ASCII is the full rule.
bool is_reasoning_model(std::string_view model) {
    // "o3-mini" is cut to "o3-mi" and matches by its letter and digit; "GPT-5.1" becomes "gpt-5"
    // and matches as a whole. "gpt-4o" matches neither, nor does a name with a prefix such as
    // "openai/o3". Names shorter than five characters are taken whole.
    std::string head;
    for (char c : model.substr(0, 5)) head += ascii_lower(c);
    if (head.size() >= 2 && head[0] == 'o' && head[1] >= '0' && head[1] <= '9') return true;
    return head == "gpt-5";
}

std::string endpoint_url(const AiProvider& p, Endpoint use) {
    if (is_anthropic(p)) {
        std::string base = p.base_url.empty() ? std::string(kAnthropicPublicBase) : p.base_url;
        while (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.resize(base.size() - 3);
        return base + (use == Endpoint::Chat ? "/v1/messages" : "/v1/models");
    }
    return p.base_url + (use == Endpoint::Chat ? "/chat/completions" : "/models");
}

std::optional<std::string> provider_api_key(AppState& st, const platform::CredentialStore& creds,
                                             std::string_view provider_id) {
    // The key is asked for at each call and not kept here.
    std::string account = provider_account(provider_id);
    // Without any credential store a provider simply has no key (one that needs none still works).
    return st.exec.blocking([&] { return creds.get_secret(account, platform::CredentialStore::Need::Optional); });
}

ProviderRequest& ProviderRequest::header(std::string name, std::string value) {
    // The first error is kept and later ones do not replace it. The message names the header but
    // not its value, which may be a key. It has to be formatted before the name is moved away
    // below.
    if (!header_value_ok(value) && !error) error = fmt::format("invalid value for the header {}", name);
    http.headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

ProviderRequest& ProviderRequest::with_api_key_header(const std::string& key) {
    return header("x-api-key", key);
}

ProviderRequest& ProviderRequest::with_anthropic_version() {
    return header("anthropic-version", std::string(kAnthropicVersion));
}

// The client prints no request, so the key in this header never reaches a log.
ProviderRequest& ProviderRequest::with_bearer(const std::string& key) {
    return header("authorization", "Bearer " + key);
}

ProviderRequest& ProviderRequest::with_json_body(const nlohmann::json& body) {
    try {
        // dump() throws on text that is not valid UTF-8. The failure is held like a bad header, so
        // the chain goes on and send_request reports it.
        http.body = body.dump();
    } catch (const std::exception& e) {
        if (!error) error = e.what();
    }
    bool typed = false;
    // Two names are equal without regard to case when neither sorts before the other. A content
    // type set earlier, in any spelling, is therefore kept and no second one is added.
    for (const auto& [k, v] : http.headers) typed = typed || (!CaseInsensitiveLess{}(k, "content-type") &&
                                                              !CaseInsensitiveLess{}("content-type", k));
    if (!typed) http.headers.emplace_back("content-type", std::string(kJsonType));
    return *this;
}

ProviderRequest provider_request(const AiProvider& p, Endpoint use, const std::optional<std::string>& key,
                                 std::chrono::milliseconds limit) {
    ProviderRequest r;
    r.http.method = use == Endpoint::Chat ? "POST" : "GET";
    r.http.url = endpoint_url(p, use);
    r.http.timeout = limit;
    // An anthropic request carries the key header even when there is no key, then with an empty
    // value. Other kinds leave the authorization header out, which suits a local server that asks
    // for none.
    if (is_anthropic(p)) {
        r.with_api_key_header(key.value_or(""));
        r.with_anthropic_version();
    } else if (key) {
        r.with_bearer(*key);
    }
    return r;
}

HttpResponse send_request(AppState& st, const ProviderRequest& r) {
    // Thrown before the client is called, so a request with a build error is not sent. The
    // response status is left for the caller to judge.
    if (r.error) throw AppError::http(*r.error);
    return st.http->request(r.http);
}

Json body_json_or_null(const std::string& body) {
    // An error page in HTML becomes null instead of an exception, so post_chat_once can still
    // report its status.
    Json j = Json::parse(body, nullptr, false);
    return j.is_discarded() ? Json(nullptr) : j;
}

std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        // Codes outside the table still give a readable message, such as "599 <unknown status
        // code>: null".
        default: return "<unknown status code>";
    }
}

AppError status_error(long status, const Json& body) {
    // A 401 reads "401 Unauthorized: " followed by the body as JSON, shortened with a limit of
    // 600; a body that was not JSON shows as null.
    return error_msg(fmt::format("{} {}: {}", status, reason_phrase(status), truncate_output(body.dump(), 600)));
}

std::optional<std::string> answer_text(const Json& body) {
    // Follows list[0], then `inner` when one is given, then `leaf`, and gives null at the first
    // step that does not fit. Presence is tested before each lookup because operator[] on a const
    // JSON object must not be given a missing key. The pointer refers into the body, so the text
    // is copied before it is returned.
    auto text_at = [](const Json& j, const char* list, const char* inner, const char* leaf) -> const Json* {
        if (!j.is_object() || !j.contains(list) || !j[list].is_array() || j[list].empty()) return nullptr;
        const Json* e = &j[list][0];
        if (inner) {
            if (!e->is_object() || !e->contains(inner)) return nullptr;
            e = &(*e)[inner];
        }
        if (!e->is_object() || !e->contains(leaf) || !(*e)[leaf].is_string()) return nullptr;
        return &(*e)[leaf];
    };
    // The OpenAI shape, choices[0].message.content, is tried before the Anthropic one,
    // content[0].text. Later list elements are not looked at. An empty text is still an answer, so
    // test_provider returns it as it is and not as "OK".
    if (const Json* t = text_at(body, "choices", "message", "content")) return t->get<std::string>();
    if (const Json* t = text_at(body, "content", nullptr, "text")) return t->get<std::string>();
    return std::nullopt;
}

ToolCallSlot* tool_call_slot(ToolCallSlots& slots, int64_t index) {
    // Looks up without inserting, so an unknown index leaves the slots unchanged. The pointer
    // refers to the stored slot, and changes made through it are seen by collect_tool_calls.
    auto it = slots.find(index);
    return it == slots.end() ? nullptr : &it->second;
}

std::vector<ToolCall> collect_tool_calls(const ToolCallSlots& slots) {
    std::vector<ToolCall> out;
    for (const auto& [index, s] : slots) {
        // A slot without a name cannot be matched to a tool and is dropped.
        if (s.name.empty()) continue;
        Json input = Json::parse(s.arguments, nullptr, false);
        // Empty or cut-off arguments such as {"a":1 become an empty object, so the call still goes
        // ahead. Valid JSON of another type, such as a list, is passed on as it is.
        if (input.is_discarded()) input = Json::object();
        // A call without an id gets a new one, so no collected call has an empty id.
        out.push_back({s.id.empty() ? new_uuid() : s.id, s.name, std::move(input)});
    }
    return out;
}

}  // namespace th::ai

namespace th::ai {

Json post_chat_once(AppState& st, const platform::CredentialStore& creds, const AiProvider& p,
                    const nlohmann::json& body, std::chrono::milliseconds limit) {
    auto key = provider_api_key(st, creds, p.id);
    ProviderRequest r = provider_request(p, Endpoint::Chat, key, limit);
    r.with_json_body(body);
    HttpResponse res = send_request(st, r);
    // The body is parsed before the status is judged, because the error message quotes it.
    // Redirects count as failures too: anything outside 200 to 299 throws. A successful answer
    // that is not JSON comes back as null, in which answer_text finds no text.
    Json answer = body_json_or_null(res.body);
    if (res.status < 200 || res.status > 299) throw status_error(res.status, answer);
    return answer;
}

}  // namespace th::ai
