#pragma once
// The headless server's compressed assets: each embedded file is gzipped once, on its first request,
// and the same bytes answer every later one. Compressing the page's script on every fetch took over a
// second each time.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace th::bridge {

// Whether an Accept-Encoding value allows gzip (named, or "*", with a weight above zero).
bool accepts_gzip(std::string_view accept_encoding);

class AssetCache {
  public:
    // The gzip form of the asset at `path` (whose bytes live as long as the process), or null when
    // its type is compressed already or compressing gains nothing. Safe from any thread.
    std::shared_ptr<const std::string> gzip(std::string_view path, std::string_view body, std::string_view type);

  private:
    struct Entry {
        std::once_flag once;
        std::shared_ptr<const std::string> gz;
    };
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<Entry>, std::less<>> entries_;
};

}  // namespace th::bridge
