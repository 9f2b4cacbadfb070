#include "platform/credentials.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <tuple>

#include "core/error.hpp"
#include "core/error_codes.hpp"

namespace th::platform {

namespace {

constexpr std::string_view kService = "TarnikHub";
constexpr size_t kMaxUser = 513;
constexpr size_t kMaxTarget = 32767;
constexpr size_t kMaxSecretUtf16Bytes = 2560;

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.tarnikhub.app.Credential",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

AppError too_long(std::string_view attr, size_t limit) {
    return AppError::keyring(fmt::format("Attribute '{}' is longer than platform limit of {} chars", attr, limit));
}

// Length of the text once encoded as UTF-16, or npos when it is not valid UTF-8.
size_t utf16_bytes(std::string_view s) {
    const char* end = nullptr;
    if (!g_utf8_validate(s.data(), static_cast<gssize>(s.size()), &end)) return std::string::npos;
    size_t units = 0;
    for (const char* p = s.data(); p < s.data() + s.size(); p = g_utf8_next_char(p))
        units += g_utf8_get_char(p) > 0xFFFF ? 2 : 1;
    return units * 2;
}

// One asynchronous libsecret call, driven on a private main context of the calling thread so that a
// time limit can cancel it (a locked keyring opens a prompt that may never be answered).
struct Call {
    GMainContext* ctx = nullptr;
    GAsyncResult* result = nullptr;
    bool done = false;
};

void on_done(GObject*, GAsyncResult* res, gpointer data) {
    auto* call = static_cast<Call*>(data);
    call->result = G_ASYNC_RESULT(g_object_ref(res));
    call->done = true;
}

gboolean on_timeout(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

AppError store_failure(const std::string& text, bool unreachable) {
    if (unreachable) return AppError::keyring("Couldn't access platform secure storage: " + text);
    return AppError::keyring("Platform secure storage failure: " + text);
}

// Starts the call with `start(cancellable, callback, data)`, waits for it at most `limit`, then hands
// the result to `finish(result, &error)`. Gives the value and the call's error (owned by the caller);
// a call that the limit ended throws.
template <class Start, class Finish>
auto run_call_raw(std::chrono::milliseconds limit, Start&& start, Finish&& finish) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    // Heap state: when the store never answers even the cancel, the callback may still run later.
    auto* call = new Call{ctx};
    GCancellable* cancel = g_cancellable_new();
    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<int64_t>(limit.count(), 1)));
    g_source_set_callback(timer, on_timeout, &timed_out, nullptr);
    g_source_attach(timer, ctx);

    start(cancel, on_done, call);
    while (!call->done && !timed_out) g_main_context_iteration(ctx, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (!call->done) {
        g_cancellable_cancel(cancel);
        bool gave_up = false;
        GSource* grace = g_timeout_source_new(5000);
        g_source_set_callback(grace, on_timeout, &gave_up, nullptr);
        g_source_attach(grace, ctx);
        while (!call->done && !gave_up) g_main_context_iteration(ctx, TRUE);
        g_source_destroy(grace);
        g_source_unref(grace);
    }
    g_main_context_pop_thread_default(ctx);
    g_object_unref(cancel);
    if (!call->done) {
        // Leaked on purpose: the pending callback still points at them.
        throw AppError::keyring("Couldn't access platform secure storage: timed out");
    }
    GError* err = nullptr;
    auto value = finish(call->result, &err);
    g_object_unref(call->result);
    delete call;
    g_main_context_unref(ctx);
    if (err && timed_out && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(err);
        throw AppError::keyring("Couldn't access platform secure storage: timed out");
    }
    return std::make_pair(std::move(value), err);
}

// Whether a session bus can be connected to at all: the one thing that tells a bus that is not there
// from a call that failed on a bus that is.
bool session_bus_reachable(std::chrono::milliseconds limit) {
    auto [bus, err] = run_call_raw(
        limit, [](GCancellable* c, GAsyncReadyCallback cb, gpointer data) { g_bus_get(G_BUS_TYPE_SESSION, c, cb, data); },
        [](GAsyncResult* res, GError** e) { return g_bus_get_finish(res, e); });
    if (bus) g_object_unref(bus);
    if (err) g_error_free(err);
    return bus != nullptr;
}

// The store is not there at all, as opposed to a store that failed: no session bus to connect to,
// or a bus on which nothing owns the Secret Service's name and nothing can be started to own it.
// A locked or refusing store, a call that timed out and a broken answer are failures of a store
// that is there.
bool store_absent(const GError* err, std::chrono::milliseconds limit) {
    if (err->domain == G_DBUS_ERROR) {
        switch (err->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
                return true;
            default:
                return false;
        }
    }
    if (err->domain != G_IO_ERROR) return false;
    // Errors of a call made on a connected bus.
    if (err->code == G_IO_ERROR_CANCELLED || err->code == G_IO_ERROR_TIMED_OUT || err->code == G_IO_ERROR_CLOSED ||
        err->code == G_IO_ERROR_DBUS_ERROR)
        return false;
    return !session_bus_reachable(limit);
}

// What a replaced keyring daemon answers a store whose secret is wrapped for the session libsecret
// opened with the daemon before: "The session wrapping the secret does not exist" (an error neither
// D-Bus nor libsecret has a name for), or, where the new daemon has opened a session at the old one's
// path with a key of its own, "The secret was transferred or encrypted in an invalid way" (invalid
// arguments). Either keeps failing until the service is reached afresh. A call that fails so is tried
// once more on a fresh service; one that fails for another reason fails again the same way.
bool stale_service(const GError* err) {
    return g_error_matches(err, G_IO_ERROR, G_IO_ERROR_DBUS_ERROR) || g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS);
}

// The store's text when it is not there at all.
struct StoreAbsent {
    std::string text;
};

AppError absent_error(const StoreAbsent& a) { return error_code(codes::KEYRING_UNAVAILABLE, a.text); }

// libsecret's service is one for the whole process: calls on several threads that met the replaced
// daemon at once drop it once, and each tries again on the one fresh service. A second drop would
// take that service, and the session its retried calls are wrapped for, from under them.
std::mutex service_mu;
uint64_t service_generation = 0;

uint64_t service_now() {
    std::lock_guard lk(service_mu);
    return service_generation;
}

void renew_service(uint64_t seen) {
    std::lock_guard lk(service_mu);
    if (service_generation != seen) return;
    secret_service_disconnect();
    ++service_generation;
}

// run_call_raw, with the call's error thrown: StoreAbsent when the store is not there, else AppError
// Keyring.
template <class Start, class Finish>
auto run_call(std::chrono::milliseconds limit, Start&& start, Finish&& finish) {
    const uint64_t seen = service_now();
    auto [value, err] = run_call_raw(limit, start, finish);
    if (err && (stale_service(err) || (err->domain == G_DBUS_ERROR && store_absent(err, limit)))) {
        // libsecret keeps the service it reached first, with the session it opened there. A keyring
        // daemon that has been replaced since (restarted, or opened with its password) is only reached
        // through a fresh one; a store that is really not there answers the same again.
        g_error_free(err);
        renew_service(seen);
        std::tie(value, err) = run_call_raw(limit, start, finish);
    }
    if (!err) return value;
    std::string text = err->message ? err->message : "unknown error";
    bool absent = store_absent(err, limit);
    bool unreachable = absent || err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR ||
                       (err->domain == SECRET_ERROR && err->code == SECRET_ERROR_IS_LOCKED);
    g_error_free(err);
    if (absent) throw StoreAbsent{std::move(text)};
    throw store_failure(text, unreachable);
}

// run_call for a call that cannot do without the store: its absence is KEYRING_UNAVAILABLE.
template <class Start, class Finish>
auto call_store(std::chrono::milliseconds limit, Start&& start, Finish&& finish) {
    try {
        return run_call(limit, std::forward<Start>(start), std::forward<Finish>(finish));
    } catch (const StoreAbsent& a) {
        throw absent_error(a);
    }
}

}  // namespace

void check_keyring_entry(std::string_view account) {
    if (account.size() > kMaxUser) throw too_long("user", kMaxUser);
    if (account.size() + 1 + kService.size() > kMaxTarget) throw too_long("target", kMaxTarget);
}

void check_secret_length(std::string_view secret) {
    size_t n = utf16_bytes(secret);
    if (n == std::string::npos) throw AppError::keyring("Data is not UTF-8 encoded");
    if (n > kMaxSecretUtf16Bytes) throw too_long("password encoded as UTF-16", kMaxSecretUtf16Bytes);
}

namespace {

// Whether a locked keyring holds an entry for the account. Looking for it, locked or not, asks for no
// unlock. Throws StoreAbsent when the store is not there.
bool holds_locked_entry(std::chrono::milliseconds limit, const std::string& account) {
    const std::string service(kService);
    GList* found = run_call(
        limit,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_search(schema(), SECRET_SEARCH_ALL, c, cb, data, "service", service.c_str(), "account",
                                   account.c_str(), nullptr);
        },
        [](GAsyncResult* res, GError** err) { return secret_password_search_finish(res, err); });
    bool locked = false;
    for (GList* i = found; i; i = i->next)
        locked = locked || (SECRET_IS_ITEM(i->data) && secret_item_get_locked(SECRET_ITEM(i->data)));
    g_list_free_full(found, g_object_unref);
    return locked;
}

}  // namespace

std::optional<std::string> CredentialStore::get_secret(std::string_view account, Need need) const {
    check_keyring_entry(account);
    std::string acc(account);
    SecretValue* value = nullptr;
    try {
        value = run_call(
            limit_,
            [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
                secret_password_lookup(schema(), c, cb, data, "service", std::string(kService).c_str(), "account",
                                       acc.c_str(), nullptr);
            },
            [](GAsyncResult* res, GError** err) { return secret_password_lookup_binary_finish(res, err); });
        // No value and no error is also what a locked keyring answers when its unlock prompt is
        // dismissed or cannot be shown: the secret is there, and going on without it would send a
        // request with no key or log in with no password.
        if (!value && holds_locked_entry(limit_, acc)) throw error_code(codes::KEYRING_LOCKED);
    } catch (const StoreAbsent& a) {
        if (need == Need::Optional) return std::nullopt;
        throw absent_error(a);
    }
    if (!value) return std::nullopt;
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    std::string out(bytes ? bytes : "", len);
    secret_value_unref(value);
    if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr))
        throw AppError::keyring("Data is not UTF-8 encoded");
    return out;
}

void CredentialStore::set_secret(std::string_view account, std::string_view secret) const {
    check_keyring_entry(account);
    check_secret_length(secret);
    std::string acc(account), sec(secret);
    std::string label = fmt::format("{} ({})", acc, kService);
    call_store(
        limit_,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_store(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), sec.c_str(), c, cb, data,
                                  "service", std::string(kService).c_str(), "account", acc.c_str(), nullptr);
        },
        [](GAsyncResult* res, GError** err) { return secret_password_store_finish(res, err); });
}

namespace {

// Throws StoreAbsent when the store is not there.
void clear_entry(std::chrono::milliseconds limit, std::string_view account) {
    check_keyring_entry(account);
    std::string acc(account);
    const std::string service(kService);
    gboolean removed = run_call(
        limit,
        [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
            secret_password_clear(schema(), c, cb, data, "service", service.c_str(), "account", acc.c_str(), nullptr);
        },
        [](GAsyncResult* res, GError** err) { return secret_password_clear_finish(res, err); });
    if (removed) return;
    // FALSE without an error is also what a locked keyring answers once its unlock prompt is dismissed
    // or cannot be shown: the entry is still there then.
    if (holds_locked_entry(limit, acc)) throw store_failure("the keyring that holds the entry is locked", true);
}

}  // namespace

void CredentialStore::delete_secret(std::string_view account) const {
    // A store that is not there may still hold the entry (a keyring that is not running now), so
    // applying an empty secret there is no success.
    try {
        clear_entry(limit_, account);
    } catch (const StoreAbsent& a) {
        throw absent_error(a);
    }
}

bool CredentialStore::clear_secret(std::string_view account) const {
    try {
        clear_entry(limit_, account);
        return true;
    } catch (const StoreAbsent&) {
        return false;
    }
}

void CredentialStore::store_secret(std::string_view account, const std::optional<std::string>& secret) const {
    if (!secret) return;
    if (secret->empty())
        delete_secret(account);
    else
        set_secret(account, *secret);
}

}  // namespace th::platform
