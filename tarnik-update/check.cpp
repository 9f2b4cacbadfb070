/*
 * Fetches the update manifest into memory and turns it into a CheckResult. The body must stay
 * within the size limit and be valid UTF-8 before it is parsed. update_info then picks the fields
 * for the page, leaving out the package's address and checksum.
 */
#include "tarnik-update/check.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/text.hpp"
#include "tarnik-update/manifest.hpp"

namespace th::update {

namespace {

const std::string kRequestFailed = "دریافت اطلاعات به\u200cروزرسانی ناموفق بود: ";

}  // namespace

CheckResult check_for_update(const std::string& url, std::string_view current, const AgentOptions& options) {
    std::string body;
    Handlers h;
    h.on_data = [&](std::string_view piece) {
        // Tested before appending, so the buffer stays within the limit whatever length the server
        // announced.
        if (body.size() + piece.size() > kManifestLimit)
            throw error_msg("the answer is larger than " + std::to_string(kManifestLimit) + " bytes");
        body.append(piece);
    };
    if (auto f = fetch(url, h, options)) throw error_msg(f->in_body ? f->text : kRequestFailed + f->text);
    if (lossy_utf8(body) != body) throw error_msg("the answer is not valid UTF-8 text");

    Manifest m = parse_manifest(body);
    CheckResult r;
    r.current = std::string(current);
    r.version = m.version;
    r.date = m.date;
    r.notes = m.notes;
    if (m.package) {
        r.url = m.package->url;
        r.sha256 = m.package->sha256;
        // download_update compares checksums as exact text, so "AB12" has to become "ab12" here.
        std::transform(r.sha256.begin(), r.sha256.end(), r.sha256.begin(),
                       [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
        r.size = m.package->size;
    }
    // A newer version without a package for this platform is still reported, but not as available.
    r.available = is_newer(m.version, current) && m.package.has_value();
    return r;
}

Json update_info(const CheckResult& r) {
    Json j = Json::object();
    j["available"] = r.available;
    j["current"] = r.current;
    j["version"] = r.version;
    j["date"] = r.date;
    j["notes"] = r.notes;
    j["size"] = r.size;
    j["external_url"] = nullptr;
    return j;
}

}  // namespace th::update
