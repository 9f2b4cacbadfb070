/*
 * Decides whether a client takes gzip and keeps one gzip copy per asset path. AssetCache::gzip
 * turns away types and sizes it does not compress, finds or makes the path's entry under mu_, then
 * compresses outside that lock, once per entry. A null result tells the caller that there is no
 * gzip form to send.
 */
#include "bridge/asset_cache.hpp"

#include <zlib.h>

#include <cctype>

namespace th::bridge {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool compressible(std::string_view type) {
    return type.starts_with("text/") || type.starts_with("application/javascript") ||
           type.starts_with("application/json") || type.starts_with("image/svg+xml");
}

std::shared_ptr<const std::string> deflate_gzip(std::string_view body) {
    z_stream z{};
    // 15 + 16: a gzip wrapper rather than zlib's own.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    auto out = std::make_shared<std::string>();
    // deflateBound gives an upper limit for the output size, so one Z_FINISH call can complete
    // without a loop; the string is then cut to total_out.
    out->resize(deflateBound(&z, static_cast<uLong>(body.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out->data());
    z.avail_out = static_cast<uInt>(out->size());
    const int rc = deflate(&z, Z_FINISH);
    out->resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return nullptr;
    return out;
}

}  // namespace

bool accepts_gzip(std::string_view header) {
    while (!header.empty()) {
        size_t comma = header.find(',');
        std::string_view item = header.substr(0, comma);
        header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
        size_t semi = item.find(';');
        std::string_view coding = trim(item.substr(0, semi));
        if (!iequals(coding, "gzip") && coding != "*") continue;
        if (semi == std::string_view::npos) return true;
        std::string_view param = trim(item.substr(semi + 1));
        if (param.size() < 2 || std::tolower(static_cast<unsigned char>(param[0])) != 'q' || param[1] != '=')
            return true;
        // A weight of zero ("0", "0.0", "0.000") refuses it.
        std::string_view q = trim(param.substr(2));
        bool zero = !q.empty() && q[0] == '0';
        // With "0.5" the dot at index 1 keeps zero true and the 5 at index 2 clears it, so gzip is
        // allowed; "0.00" stays zero and refuses it.
        for (size_t i = 1; zero && i < q.size(); ++i) zero = q[i] == '0' || (i == 1 && q[i] == '.');
        return !zero;
    }
    return false;
}

std::shared_ptr<const std::string> AssetCache::gzip(std::string_view path, std::string_view body,
                                                    std::string_view type) {
    if (!compressible(type) || body.size() < 256) return nullptr;
    std::shared_ptr<Entry> e;
    {
        std::lock_guard lk(mu_);
        auto it = entries_.find(path);
        if (it == entries_.end()) it = entries_.emplace(std::string(path), std::make_shared<Entry>()).first;
        // The shared pointer is copied out so that compressing one asset does not block requests
        // for others.
        e = it->second;
    }
    // Requests for the same path wait here for the first one's result. The body counts only in
    // that first call, so a path must keep the same bytes.
    std::call_once(e->once, [&] {
        auto gz = deflate_gzip(body);
        // A failure or a result that is no smaller leaves gz null, and that answer is kept too.
        if (gz && gz->size() < body.size()) e->gz = std::move(gz);
    });
    return e->gz;
}

}  // namespace th::bridge
