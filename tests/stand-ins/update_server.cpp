#include "update_server.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace th::test {

namespace fs = std::filesystem;

namespace {

void run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
}

// Single quotes keep spaces and dollar signs in a path from being read by the shell.
std::string q(const fs::path& p) {
    return "'" + p.string() + "'";
}

}  // namespace

TestCa::TestCa(const fs::path& d) : dir(d), ca_pem(d / "ca.pem"), cert_pem(d / "server.pem"), key_pem(d / "server.key") {
    fs::create_directories(dir);
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509 " + ec + " -keyout " + q(dir / "ca.key") + " -out " + q(ca_pem) +
        " -days 2 -subj '/CN=TarnikHub test CA'");
    run("openssl req " + ec + " -keyout " + q(key_pem) + " -out " + q(dir / "server.csr") + " -subj /CN=127.0.0.1");
    // Clients match an IP address against subjectAltName, not the common name, so the signing step
    // needs this entry.
    std::ofstream(dir / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
    run("openssl x509 -req -in " + q(dir / "server.csr") + " -CA " + q(ca_pem) + " -CAkey " + q(dir / "ca.key") +
        " -CAcreateserial -out " + q(cert_pem) + " -days 2 -extfile " + q(dir / "san.ext"));
}

UpdateServer::UpdateServer(const TestCa* ca) {
    if (ca) {
        svr_ = std::make_unique<httplib::SSLServer>(ca->cert_pem.c_str(), ca->key_pem.c_str());
        scheme_ = "https";
    } else {
        svr_ = std::make_unique<httplib::Server>();
        scheme_ = "http";
    }
    if (!svr_->is_valid()) throw std::runtime_error("the stand-in update server cannot start");
    svr_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
    // Binding before the thread starts means port_ is final before listening begins.
    port_ = svr_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_->listen_after_bind(); });
    while (!svr_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

UpdateServer::~UpdateServer() {
    // Set before the join: a stalled reply loops until it sees this flag, and the listener cannot
    // finish while it does.
    stopping_ = true;
    svr_->stop();
    thread_.join();
}

void UpdateServer::set(const std::string& path, Reply reply) {
    std::lock_guard lk(mu_);
    replies_[path] = std::move(reply);
}

std::string UpdateServer::url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
}

void UpdateServer::answer(const httplib::Request& req, httplib::Response& res) {
    Reply r;
    {
        std::lock_guard lk(mu_);
        auto it = replies_.find(req.path);
        if (it == replies_.end()) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
        }
        // The copy lets the lock go before any slow sending; a later set() affects later requests
        // only.
        r = it->second;
    }
    res.status = r.status;
    if (!r.location.empty()) {
        res.set_header("Location", r.location);
        return;
    }
    if (!r.chunked && r.stall_after == std::string::npos) {
        res.set_content(r.body, "application/octet-stream");
        return;
    }
    // The provider runs after this method has returned, so its copies share ownership of the body.
    auto body = std::make_shared<std::string>(std::move(r.body));
    auto stall = r.stall_after;
    auto delay = r.piece_delay;
    auto provider = [this, body, stall, delay](size_t offset, httplib::DataSink& sink) {
        if (offset >= std::min(stall, body->size())) {
            if (offset >= body->size()) {
                sink.done();
                return true;
            }
            // Stalled: hold the connection open, sending nothing, until the server stops.
            while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return false;
        }
        if (delay.count()) std::this_thread::sleep_for(delay);
        // The check above keeps offset below both limits, so neither subtraction wraps. Without a
        // stall, 40000 bytes go out as 16384, 16384 and 7232.
        size_t n = std::min<size_t>({16384, body->size() - offset, stall - offset});
        return sink.write(body->data() + offset, n);
    };
    if (r.chunked)
        res.set_chunked_content_provider("application/octet-stream", provider);
    else
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [provider](size_t offset, size_t, httplib::DataSink& sink) { return provider(offset, sink); });
}

}  // namespace th::test
