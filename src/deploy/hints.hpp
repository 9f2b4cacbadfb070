#pragma once
// What a local project folder says about where it is deployed: manifest names, folder name, git
// remote, and the server paths, units and containers its own files mention. Only the local disk is
// read; nothing in the folder is ever run.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace th::deploy {

// Text → weight (2 weak mention, 3 mention with an identity word, 4 declared by the project's own
// file), iterated in byte order; adding a present key keeps the larger weight.
using WeightMap = std::map<std::string, std::uint8_t>;
void add_weight(WeightMap& m, const std::string& key, std::uint8_t weight);

struct LocalHints {
    std::vector<std::string> names;
    std::string folder;
    std::optional<std::string> git_url;
    std::vector<std::string> tokens;  // identity words: normalised, >= 4 characters, sorted, unique
    WeightMap paths;
    WeightMap units;
    WeightMap containers;
};

struct ProjectRef {
    std::string id;
    std::string name;
    std::string path;
};

// The results of the expensive folder walk, kept per "id|path" for 299 whole seconds. Entries are
// replaced, never removed. The lock is held only to copy an entry in or out, never during a walk.
class LinkHintCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    struct Entry {
        std::chrono::steady_clock::time_point stored;
        std::vector<std::string> tokens;
        WeightMap paths;
        WeightMap units;
        WeightMap containers;
    };

    explicit LinkHintCache(Clock now = [] { return std::chrono::steady_clock::now(); });
    // The entry when it is at most 299 whole seconds old.
    std::optional<Entry> fresh(const std::string& key) const;
    // Every key has an entry at most 299 whole seconds old.
    bool all_fresh(const std::vector<std::string>& keys) const;
    void store(const std::string& key, Entry e);
    std::chrono::steady_clock::time_point now() const { return now_(); }

  private:
    Clock now_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, Entry> map_;
};

// Lower-cased with everything but ASCII letters and digits removed ("My-App_2" → "myapp2").
std::string normalize_token(std::string_view s);
// Whether the normalised text contains one of the tokens.
bool mentions_token(std::string_view text, const std::vector<std::string>& tokens);
// Units of the operating system and its common daemons, which identify no project.
bool is_system_unit(std::string_view unit);

// Every project's folder walk is in the cache and fresh: read_local_hints would walk no folder, and
// reads little more than each project's manifests.
bool hints_walked(const LinkHintCache& cache, const std::vector<ProjectRef>& projects);

// One LocalHints per project, in input order. Blocking (walks folders); never fails: whatever cannot
// be read counts as absent.
std::vector<LocalHints> read_local_hints(LinkHintCache& cache, const std::vector<ProjectRef>& projects);

}  // namespace th::deploy
