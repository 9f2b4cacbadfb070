#pragma once
// Install tests: an extensions fixture whose git reaches only bare repositories of the test (a global
// git configuration rewrites the code-hosting addresses to file:// ones), plus small helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "../support/git_fixture.hpp"
#include "core/activity.hpp"
#include "ext/services.hpp"
#include "ext_env.hpp"

namespace th::testing {

// Sets (or removes) one environment variable for the lifetime of the object.
class EnvVar {
  public:
    EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

using Files = std::map<std::string, std::string>;

// An npm registry on this machine for the packages added (version 1.0.0 each, whose index.js exports
// the package's name). It records each request's target and Authorization header, and answers a
// request in a proxy's form (an absolute address) alike, so it also stands in for the user's proxy.
class NpmRegistryStandIn {
  public:
    struct Seen {
        std::string target, auth;
    };
    NpmRegistryStandIn() {
        port = server_.bind_to_any_port("127.0.0.1");
        base = "http://127.0.0.1:" + std::to_string(port) + "/";
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard<std::mutex> l(m_);
                seen_.push_back({req.target, req.get_header_value("Authorization")});
            }
            std::string path = req.path;
            if (path.rfind("http://", 0) == 0) path = path.substr(path.find('/', 7));
            std::lock_guard<std::mutex> l(m_);
            for (const auto& [name, p] : packages_) {
                if (path == "/" + name + "/-/package.tgz") {
                    res.set_content(p.tarball, "application/octet-stream");
                    return httplib::Server::HandlerResponse::Handled;
                }
                if (path == "/" + name) {
                    Json version = p.manifest;
                    version["dist"] = {{"tarball", base + name + "/-/package.tgz"}};
                    res.set_content(Json{{"name", name}, {"dist-tags", {{"latest", "1.0.0"}}}, {"versions", {{"1.0.0", version}}}}
                                        .dump(),
                                    "application/json");
                    return httplib::Server::HandlerResponse::Handled;
                }
            }
            res.status = 404;
            res.set_content("{}", "application/json");
            return httplib::Server::HandlerResponse::Handled;
        });
        // Bound and listening already: npm's requests wait in the queue until the loop takes them.
        serving_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() ends only a loop that has begun.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~NpmRegistryStandIn() {
        server_.stop();
        serving_.join();
    }
    // Packs the package in `work` and serves it; `extra` joins its package.json.
    void add(const fs::path& work, const std::string& name, const Json& extra = Json::object()) {
        fs::path dir = work / name;
        Json manifest = extra;
        manifest["name"] = name;
        manifest["version"] = "1.0.0";
        write_file(dir / "package/package.json", manifest.dump());
        write_file(dir / "package/index.js", "module.exports = '" + name + "';\n");
        test::sh_ok("tar czf " + test::quote((dir / "p.tgz").string()) + " -C " + test::quote(dir.string()) + " package");
        std::lock_guard<std::mutex> l(m_);
        packages_[name] = {manifest, read_file(dir / "p.tgz")};
    }
    std::vector<Seen> requests() {
        std::lock_guard<std::mutex> l(m_);
        return seen_;
    }
    void clear() {
        std::lock_guard<std::mutex> l(m_);
        seen_.clear();
    }

    int port = 0;
    std::string base;

  private:
    struct Package {
        Json manifest;
        std::string tarball;
    };
    httplib::Server server_;
    std::thread serving_;
    std::mutex m_;
    std::map<std::string, Package> packages_;
    std::vector<Seen> seen_;
};

inline std::string skill_md(const std::string& name, const std::string& body = "Do it.") {
    return "---\nname: " + name + "\ndescription: " + name + " skill\n---\n" + body + "\n";
}

struct InstallFixture : ExtFixture {
    InstallFixture()
        : ExtFixture("inst"),
          remotes(base / "remotes"),
          gitconfig(base / "gitconfig"),
          global("GIT_CONFIG_GLOBAL", gitconfig.string()),
          nosystem("GIT_CONFIG_NOSYSTEM", "1") {
        fs::create_directories(remotes);
        write_file(gitconfig, "[url \"file://" + (remotes / "github").string() + "/\"]\n\tinsteadOf = https://github.com/\n" +
                                  "[url \"file://" + (remotes / "other").string() + "/\"]\n\tinsteadOf = https://example.invalid/\n" +
                                  "[url \"file://" + (remotes / "ssh").string() + "/\"]\n\tinsteadOf = git@example.invalid:\n");
    }

    // A repository with the files committed on `branch`, served bare at remotes/<rel>; answers the
    // working copy (commit more there and push with push()).
    fs::path make_repo(const std::string& rel, const Files& files, const std::string& branch = "main") {
        fs::path work = base / "work" / rel;
        fs::create_directories(work);
        test::git_in(work, "init -q -b " + branch);
        commit(work, files);
        fs::path bare = remotes / rel;
        fs::create_directories(bare.parent_path());
        test::sh_ok("git clone -q --bare " + test::quote(work.string()) + " " + test::quote(bare.string()));
        return work;
    }
    void commit(const fs::path& work, const Files& files, const std::string& msg = "c") {
        for (const auto& [p, c] : files) write_file(work / p, c);
        test::git_in(work, "add -A");
        test::git_in(work, "commit -q -m " + msg);
    }
    void push(const fs::path& work, const std::string& rel, const std::string& branch = "main") {
        test::git_in(work, "push -q " + test::quote((remotes / rel).string()) + " " + branch);
    }
    std::string head(const fs::path& work) {
        std::string s = test::git_in(work, "rev-parse HEAD");
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        return s;
    }

    bool staging_empty() {
        std::error_code ec;
        fs::path st = root / ".staging";
        return !fs::exists(st) || fs::is_empty(st, ec);
    }
    std::vector<ActivityEntry> activity() {
        auto db = state->db.lock();
        return query_activity(db.conn(), 20, std::nullopt);
    }
    ext::ExtState state_of(const std::string& kind, const std::string& id) {
        return ext::get_ext_state(*state, kind, id);
    }

    fs::path remotes, gitconfig;
    EnvVar global, nosystem;
};

}  // namespace th::testing
