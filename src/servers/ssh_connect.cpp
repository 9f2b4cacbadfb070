// Opening a connection: name resolution and the TCP connection under the deadline, the key
// exchange, the host key check and authentication, then the driver that runs it.
#include "servers/ssh_session_state.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <utility>

#include "core/error.hpp"
#include "servers/keys.hpp"
#include "servers/ssh_pool.hpp"

namespace th::servers {

namespace {

// Turns a stored server record into a running SshSession. open_connection does the work in a fixed
// order: it resolves the name, connects a TCP socket, runs the key exchange over it, compares the
// host key with the stored fingerprint, and only then reads secrets and authenticates. The
// finished libssh session moves into an Impl with its wake descriptor and event loop, and
// make_session starts it. The same function serves a pool's first connection and its later ones:
// without a pool it creates one, whose opener calls back into it with that pool. Failures leave as
// AppError.
std::atomic<uint64_t> g_connections{0};

// Reading an eventfd resets its counter to zero; left unread, the descriptor would stay readable
// and every later poll would return at once.
int on_wake(socket_t fd, int, void*) {
    uint64_t v;
    ssize_t n = ::read(fd, &v, sizeof v);
    (void)n;
    return 0;
}

}  // namespace

uint64_t SshSession::connections_opened() { return g_connections.load(); }

namespace {

// Shared by the caller and the resolver thread, and kept alive by whichever finishes last. The
// mutex guards the fields, so that exactly one side ends up responsible for freeing the address
// list.
struct Resolved {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* ai = nullptr;
};

AppError timed_out() { return AppError::ssh("connection timed out"); }

// Name resolution cannot be interrupted: it runs on a helper thread that is left behind when the deadline
// passes first.
addrinfo* resolve(const std::string& host, uint16_t port, Clock::time_point deadline) {
    auto r = std::make_shared<Resolved>();
    std::string service = std::to_string(port);
    // Everything is captured by value: after a timeout the caller returns while this thread is
    // still running, and a reference to its host string could dangle.
    std::thread([r, host, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_ADDRCONFIG;
        addrinfo* ai = nullptr;
        int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &ai);
        std::lock_guard lk(r->mu);
        // The caller has given up and will never look at the result, so the list is freed here.
        if (r->abandoned) {
            if (ai) freeaddrinfo(ai);
        } else {
            r->rc = rc;
            r->ai = ai;
        }
        r->done = true;
        r->cv.notify_all();
    }).detach();
    std::unique_lock lk(r->mu);
    if (!r->cv.wait_until(lk, deadline, [&] { return r->done; })) {
        r->abandoned = true;
        throw timed_out();
    }
    if (r->rc != 0 || !r->ai) {
        if (r->ai) freeaddrinfo(r->ai);
        // A result code of 0 with an empty list counts as no address too, since gai_strerror would
        // describe it as a success.
        if (r->rc == EAI_NONAME || r->rc == EAI_NODATA || r->rc == 0 || r->rc == EAI_ADDRFAMILY)
            throw AppError::ssh("could not resolve to any address");
        throw AppError::ssh(gai_strerror(r->rc));
    }
    return r->ai;
}

// Clamped at zero because poll takes a negative timeout as "wait for ever". Fractions are cut off:
// 1.9 ms left gives 1, and a deadline 5 ms past gives 0.
int remaining_ms(Clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(ms, 0));
}

// Connects to each address in turn until one accepts; the socket is left non-blocking.
int tcp_connect(addrinfo* list, Clock::time_point deadline) {
    // Holds the most recent address's error, which is what the caller sees when every address
    // fails; the initial text stands only if the list is empty.
    std::string last = "could not resolve to any address";
    for (addrinfo* a = list; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int n;
            // The time left is worked out again on each retry, so interrupting signals cannot
            // stretch the wait past the deadline.
            do n = ::poll(&p, 1, remaining_ms(deadline));
            while (n < 0 && errno == EINTR);
            // The deadline covers the whole list, so running out of time on one address ends the
            // attempt without trying the next.
            if (n == 0) {
                ::close(fd);
                throw timed_out();
            }
            int err = 0;
            socklen_t len = sizeof err;
            // Becoming writable only means that the attempt has finished; SO_ERROR tells how. Its
            // value goes into errno so that the code below reports it like an immediate failure.
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
            errno = err;
        }
        if (rc == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure is harmless
            // Counted once TCP is up, so connections that later fail the key exchange or
            // authentication are included.
            g_connections++;
            return fd;
        }
        // Taken before close, which may overwrite errno.
        last = std::strerror(errno);
        ::close(fd);
        if (Clock::now() >= deadline) throw timed_out();
    }
    throw AppError::ssh(last);
}

// Frees the libssh session on every early exit; open_connection sets the pointer to null once the
// Impl has taken it over.
struct SessionGuard {
    ssh_session s;
    ~SessionGuard() {
        if (s) ssh_free(s);
    }
};

void set_opt(ssh_session s, ssh_options_e opt, const void* v) {
    if (ssh_options_set(s, opt, v) != SSH_OK)
        throw AppError::ssh(ssh_error_text(s, "cannot set a connection option"));
}

void apply_settings(ssh_session s, const Server& server, int fd) {
    int zero = 0;
    set_opt(s, SSH_OPTIONS_PROCESS_CONFIG, &zero);  // ~/.ssh/config must not change user, port or algorithms
    set_opt(s, SSH_OPTIONS_HOST, server.host.c_str());
    // libssh reads this option through an unsigned int pointer, so the port needs a variable of
    // exactly that type.
    unsigned int port = server.port;
    set_opt(s, SSH_OPTIONS_PORT, &port);
    set_opt(s, SSH_OPTIONS_USER, server.username.c_str());
    // No known_hosts file takes part: open_connection checks the host key itself, against the
    // server's stored fingerprint.
    set_opt(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    set_opt(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    // libssh 0.10 has neither the ML-KEM hybrid nor Diffie-Hellman groups 17 and 15.
    set_opt(s, SSH_OPTIONS_KEY_EXCHANGE,
            "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group-exchange-sha256,"
            "diffie-hellman-group18-sha512,diffie-hellman-group16-sha512,diffie-hellman-group14-sha256");
    // Listed in order of preference, so ssh-rsa is used only when the server offers none of the
    // others.
    set_opt(s, SSH_OPTIONS_HOSTKEYS,
            "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,"
            "ssh-rsa");
    const char* ciphers = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
    set_opt(s, SSH_OPTIONS_CIPHERS_C_S, ciphers);
    set_opt(s, SSH_OPTIONS_CIPHERS_S_C, ciphers);
    const char* macs = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
    set_opt(s, SSH_OPTIONS_HMAC_C_S, macs);
    set_opt(s, SSH_OPTIONS_HMAC_S_C, macs);
    // Compression stays optional: a libssh built without zlib refuses the list, which leaves "none".
    ssh_options_set(s, SSH_OPTIONS_COMPRESSION, "none,zlib@openssh.com,zlib");
    // New keys are negotiated after 1 GiB (1 << 30 bytes) or an hour, whichever comes first.
    uint64_t rekey_bytes = 1ull << 30;
    set_opt(s, SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
    uint32_t rekey_seconds = 3600;
    set_opt(s, SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
    int one = 1;
    set_opt(s, SSH_OPTIONS_NODELAY, &one);
    // Makes libssh use the socket that is already connected instead of opening its own.
    set_opt(s, SSH_OPTIONS_FD, &fd);
}

// Gives the key's SHA-256 fingerprint in libssh's text form, "SHA256:" and Base64, or an empty
// string on any failure. The stored fingerprint is compared as a string, so it must have the same
// form.
std::string server_fingerprint(ssh_session s) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || !key) return {};
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    std::string out;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
        char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
        if (fp) {
            out = fp;
            ssh_string_free_char(fp);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(key);
    return out;
}

}  // namespace

std::shared_ptr<SshSession> make_session(Server server, std::optional<std::string> sudo,
                                         std::unique_ptr<SshSession::Impl> impl) {
    auto session = std::shared_ptr<SshSession>(new SshSession(std::move(server), std::move(sudo), std::move(impl)));
    session->start();
    return session;
}

namespace {

using ReadSecret = std::function<std::optional<std::string>(std::string_view kind)>;

// A connection of its own (no pool given) or one more of a pool, which needs no sudo secret: its
// channels run what the first connection's owners ask.
std::shared_ptr<SshSession> open_connection(const Server& server, const ReadSecret& read_secret,
                                            const ConnectOptions& opts, const std::shared_ptr<ConnectionPool>& pool) {
    // One deadline for resolving, connecting and the key exchange: of 10 seconds, a lookup that
    // takes 3 leaves 7 for the rest.
    const auto deadline = Clock::now() + opts.connect_timeout;
    addrinfo* ai = resolve(server.host, server.port, deadline);
    int fd;
    try {
        fd = tcp_connect(ai, deadline);
    } catch (...) {
        freeaddrinfo(ai);
        throw;
    }
    freeaddrinfo(ai);

    SessionGuard g{ssh_new()};
    if (!g.s) {
        ::close(fd);
        throw AppError::ssh("cannot create a session");
    }
    try {
        apply_settings(g.s, server, fd);
    } catch (...) {
        ::close(fd);
        throw;
    }
    auto impl = std::make_unique<SshSession::Impl>();
    impl->opts = opts;
    ssh_set_counters(g.s, &impl->tx, &impl->rx);

    // Identification and the first key exchange, under the deadline.
    ssh_set_blocking(g.s, 0);
    int rc;
    // In non-blocking mode SSH_AGAIN means the exchange is unfinished. The poll watches only for
    // input, so it is capped at 20 ms to let libssh go on with other work: 500 ms left waits 20, 7
    // ms left waits 7.
    while ((rc = ssh_connect(g.s)) == SSH_AGAIN) {
        int left = remaining_ms(deadline);
        if (left == 0) throw timed_out();
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, std::min(left, 20));
    }
    if (rc != SSH_OK) throw AppError::ssh(ssh_error_text(g.s, "connection failed"));

    // The host key, checked before anything is sent that authenticates.
    std::string seen = server_fingerprint(g.s);
    if (seen.empty()) throw AppError::ssh("the server presented no host key");
    // An unknown key is never accepted silently: the error carries the fingerprint seen, and the
    // connection ends before any secret is read.
    if (server.host_fingerprint.empty()) throw AppError::hostkey_unknown(seen);
    if (server.host_fingerprint != seen) throw AppError::hostkey_mismatch(seen);

    // Authentication is not under the connect deadline, but a server that stops answering must not
    // hang it for ever.
    ssh_set_blocking(g.s, 1);
    // The option takes whole seconds, and the division may give zero: 2500 becomes 2, 400 becomes
    // 0 and is raised to 1.
    long auth_timeout = std::max<long>(1, static_cast<long>(opts.connect_timeout.count() / 1000));
    ssh_options_set(g.s, SSH_OPTIONS_TIMEOUT, &auth_timeout);
    int auth;
    std::optional<std::string> password;
    if (server.auth_type == "key") {
        // A missing passphrase is no error here, as the key may not be encrypted; a missing
        // password below is one.
        std::optional<std::string> passphrase = read_secret("passphrase");
        KeyHandle key = load_private_key(expand_key_path(server.key_path), passphrase);
        auth = ssh_userauth_publickey(g.s, nullptr, key.get());
    } else {
        password = read_secret("password");
        if (!password) throw AppError::ssh("NO_PASSWORD");
        auth = ssh_userauth_password(g.s, nullptr, password->c_str());
    }
    if (auth == SSH_AUTH_ERROR) throw AppError::ssh(ssh_error_text(g.s, "authentication failed"));
    // Covers a partial success as well: a server that asks for a second method after this one
    // counts as a failed login.
    if (auth != SSH_AUTH_SUCCESS) throw AppError::ssh("AUTH_FAILED");

    // The sudo secret, else (password login only) the login password.
    std::optional<std::string> sudo;
    if (!pool) {
        sudo = read_secret("sudo");
        if (!sudo && server.auth_type == "password") sudo = password;
    }

    impl->s = g.s;
    // The Impl holds the session from here on; without this the guard would free it on return
    // while the driver uses it.
    g.s = nullptr;
    impl->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    impl->ev = ssh_event_new();
    if (impl->wake_fd < 0 || !impl->ev || ssh_event_add_fd(impl->ev, impl->wake_fd, POLLIN, on_wake, nullptr) != SSH_OK ||
        ssh_event_add_session(impl->ev, impl->s) != SSH_OK)
        throw AppError::ssh("cannot start the connection's driver");
    std::shared_ptr<ConnectionPool> own;
    if (!pool) {
        // The opener keeps its own copies of the server, secret reader and options, since it may
        // run long after this call returns. It passes the pool on, so the nested call takes the
        // other branch and creates no second pool.
        own = std::make_shared<ConnectionPool>(opts, [server, read_secret, opts](const std::shared_ptr<ConnectionPool>& of) {
            return open_connection(server, read_secret, opts, of);
        });
        impl->own_pool = own;
        impl->pool = own;
    } else {
        impl->extra = true;
        impl->pool = pool;
    }
    auto session = make_session(server, std::move(sudo), std::move(impl));
    // Set before the session is handed out: nobody can place a channel in the pool yet.
    if (own) own->set_first(session);
    return session;
}

}  // namespace

std::shared_ptr<SshSession> connect_session(const Server& server, const ReadSecret& read_secret,
                                            const ConnectOptions& opts) {
    // A null pool makes this a first connection, which creates its own pool and reads the sudo
    // secret.
    return open_connection(server, read_secret, opts, nullptr);
}

}  // namespace th::servers
