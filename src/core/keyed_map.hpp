#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace th {

// Live objects of one owner by key (sessions by server id, jobs by id), behind their own lock.
template <class V>
class KeyedMap {
  public:
    void put(const std::string& key, std::shared_ptr<V> value) {
        std::lock_guard lk(mu_);
        map_[key] = std::move(value);
    }
    // The object that was there, if any.
    std::shared_ptr<V> take(const std::string& key) {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return nullptr;
        auto v = std::move(it->second);
        map_.erase(it);
        return v;
    }
    std::shared_ptr<V> find(const std::string& key) const {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second;
    }
    // In the map's own order.
    std::vector<std::string> keys() const {
        std::lock_guard lk(mu_);
        std::vector<std::string> out;
        out.reserve(map_.size());
        for (const auto& [k, v] : map_) out.push_back(k);
        return out;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return map_.size();
    }

  private:
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::shared_ptr<V>> map_;
};

}  // namespace th
