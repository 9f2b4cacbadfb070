#pragma once
// The stand-in AI command-line tools (tests/stand-ins/ai-cli) first on PATH, each run recorded in a
// folder of the test's own, with helpers to script them and to read what they were given.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <chrono>
#include <vector>

#include "../support/fixture_tree.hpp"
#include "../support/processes.hpp"

namespace th::test {

// Sets (or removes) environment variables for the lifetime of the object.
class EnvSet {
  public:
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    ~EnvSet() {
        for (auto& [name, old] : saved_)
            if (old)
                ::setenv(name.c_str(), old->c_str(), 1);
            else
                ::unsetenv(name.c_str());
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct FakeCli {
    TempDir dir;
    EnvSet env;
    fs::path bin = fs::path(TH_SOURCE_DIR) / "tests" / "stand-ins" / "ai-cli";

    FakeCli() {
        fs::create_directories(dir / "calls");
        env.set("PATH", bin.string() + ":" + std::getenv("PATH"));
        env.set("FAKE_CLI_DIR", (dir / "calls").string());
        for (const char* v : {"FAKE_CLI_SCRIPT", "FAKE_CLI_PLAIN", "FAKE_CLI_VERSION", "FAKE_CLI_REFUSE_FORMAT",
                              "FAKE_CLI_NO_STDIN", "NPM_CONFIG_PREFIX", "TERMINAL"})
            env.set(v, std::nullopt);
    }
    // Writes a replay script and points the stand-in's streaming (or plain-text) run at it.
    void script(const std::string& text, const char* var = "FAKE_CLI_SCRIPT") {
        fs::path f = dir / (std::string(var) + ".txt");
        std::ofstream(f, std::ios::binary) << text;
        env.set(var, f.string());
    }
    int calls() const {
        int n = 0;
        while (fs::exists(dir / "calls" / ("call" + std::to_string(n)))) ++n;
        return n;
    }
    fs::path call(int n) const { return dir / "calls" / ("call" + std::to_string(n)); }
    std::vector<std::string> argv(int n) const { return read_lines(call(n) / "argv"); }
    std::string stdin_of(int n) const { return read_text(call(n) / "stdin"); }
    std::map<std::string, std::string> env_of(int n) const {
        std::map<std::string, std::string> out;
        for (auto& line : read_lines(call(n) / "env"))
            if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
        return out;
    }
    // Whether the run's process and everything of its group is gone (zombies waiting for a reaper
    // count as gone).
    bool gone(int n) const {
        const auto pgid = pid_in(call(n) / "pid");
        return pgid && members_left(*pgid).empty();
    }
};

}  // namespace th::test
