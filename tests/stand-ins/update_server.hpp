#pragma once
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace th::test {

// A CA and a server certificate for 127.0.0.1 signed by it, made with the openssl program.
struct TestCa {
    std::filesystem::path dir, ca_pem, cert_pem, key_pem;
    explicit TestCa(const std::filesystem::path& dir);
};

// One answer of the stand-in update server.
struct Reply {
    int status = 200;
    std::string body;
    bool chunked = false;          // no Content-Length: the body goes out in pieces
    std::string location;          // a redirect to this address
    std::size_t stall_after = std::string::npos;  // send this many bytes, then nothing until stopped
    std::chrono::milliseconds piece_delay{0};     // pause between 16 KiB pieces of a chunked body
};

inline Reply ok(std::string body) {
    Reply r;
    r.body = std::move(body);
    return r;
}
inline Reply redirect(std::string to) {
    Reply r;
    r.status = 302;
    r.location = std::move(to);
    return r;
}

// The update server of the tests: https (or plain http) on 127.0.0.1 with answers set per path.
class UpdateServer {
  public:
    explicit UpdateServer(const TestCa* ca);  // nullptr: plain http
    ~UpdateServer();
    void set(const std::string& path, Reply reply);
    std::string url(const std::string& path) const;
    int port() const { return port_; }

  private:
    std::unique_ptr<httplib::Server> svr_;
    std::string scheme_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, Reply> replies_;
    std::atomic<bool> stopping_{false};
    void answer(const httplib::Request& req, httplib::Response& res);
};

}  // namespace th::test
