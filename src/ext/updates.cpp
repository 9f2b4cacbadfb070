/*
 * Lists the installed plugins and skills that carry a provenance record, finds out whether a
 * source has something newer, and installs an item again from that source. The record in the
 * item's folder drives it all: check_update and update_extension both read it first and try the
 * marketplace, then git, then a recorded local folder. An item without a record is left out of the
 * list and refused by the other two.
 */
#include "ext/updates.hpp"

#include <algorithm>
#include <system_error>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "ext/market.hpp"
#include "ext/provenance.hpp"
#include "projects/services.hpp"

namespace th::ext {

namespace fs = std::filesystem;

namespace {

bool is_dir(const std::optional<std::string>& p) {
    std::error_code ec;
    return p && !p->empty() && fs::is_directory(*p, ec);
}

// The id is checked before it is joined to a path. A kind other than "plugin" leads to the skills
// folder.
fs::path item_dir(ExtEnv env, const std::string& kind, const std::string& id) {
    check_ext_id(id);
    return (kind == "plugin" ? env.plugins_dir() : env.skills_dir()) / id;
}

// std::tolower is undefined for negative values, which a plain char may hold for non-ASCII bytes,
// hence the cast.
std::string lower_id(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The marketplace folder of a record, when it names one that passes the id check.
std::optional<fs::path> market_folder(ExtEnv env, const Provenance& p) {
    if (!p.marketplace) return std::nullopt;
    try {
        return marketplace_dir(env, *p.marketplace);
    } catch (const AppError&) {
        return std::nullopt;
    }
}

}  // namespace

Json UpdateStatus::to_json() const {
    return Json{{"kind", kind},     {"id", id},               {"origin", origin}, {"current", current},
                {"latest", latest}, {"available", available}, {"note", note}};
}

std::vector<UpdateStatus> ext_tracked(ExtEnv env) {
    std::vector<UpdateStatus> out;
    for (const auto& [kind, dir] : {std::pair{"plugin", env.plugins_dir()}, std::pair{"skill", env.skills_dir()}}) {
        std::error_code ec;
        // The error code ends the scan of this kind without throwing, so a missing folder adds
        // nothing and the other kind is still listed.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            auto p = read_provenance(it->path());
            if (!p) continue;
            // Latest, available and note stay blank because listing asks no source; check_update
            // fills them for one item.
            out.push_back({kind, lossy_utf8(it->path().filename().string()), p->origin,
                           current_version(p->version, p->sha, p->hash), "", false, ""});
        }
    }
    // "plugin" sorts before "skill", and within a kind case is ignored, so "alpha" comes before
    // "Beta".
    std::stable_sort(out.begin(), out.end(), [](const UpdateStatus& a, const UpdateStatus& b) {
        if (a.kind != b.kind) return a.kind < b.kind;
        return lower_id(a.id) < lower_id(b.id);
    });
    return out;
}

UpdateStatus check_update(ExtEnv env, const std::string& kind, const std::string& id, const InstallOptions& opts) {
    auto rec = read_provenance(item_dir(env, kind, id));
    if (!rec) throw error_code(codes::NO_SOURCE);
    UpdateStatus s{kind, id, rec->origin, current_version(rec->version, rec->sha, rec->hash), "", false, ""};
    if (rec->marketplace) {
        // A failed refresh does not stop the check: its first message becomes the note, and the
        // catalogue is read as it stands.
        auto failures = refresh_marketplaces(env, *rec->marketplace, opts);
        if (!failures.empty()) s.note = failures.front();
        auto dir = market_folder(env, *rec);
        if (rec->plugin && dir) {
            for (const auto& e : read_catalogue(*dir)) {
                // Malformed entries are skipped and the first one with the recorded name settles
                // the answer. Without a match, control falls through to the git and folder checks
                // below.
                if (!e.is_object() || !e.contains("name") || !e["name"].is_string() || e["name"] != *rec->plugin) continue;
                auto v = catalogue_values(*dir, e);
                s.available = update_available(*rec, v.version, v.sha, v.hash);
                s.latest = current_version(v.version, v.sha, v.hash);
                return s;
            }
        }
    }
    if (rec->origin == "git") {
        if (!is_git_address(rec->source)) {
            s.note = std::string(codes::UNSUPPORTED_SOURCE);
            return s;
        }
        GitSource g = split_git_source(rec->source);
        try {
            // The remote is asked for a single ref: branch "main" becomes refs/heads/main, no
            // branch means HEAD. The "--" keeps an address that starts with a dash from being read
            // as an option.
            std::string out = run_git({"ls-remote", "--", g.url, g.branch.empty() ? "HEAD" : "refs/heads/" + g.branch},
                                      std::nullopt, opts.git_timeout);
            std::string remote(trim_unicode(out));
            // A reply line is the commit id, a tab and the ref name, so the cut leaves the id. An
            // unknown branch gives empty output and hence no update.
            remote = remote.substr(0, remote.find_first_of(" \t\r\n"));
            // The full ids are compared, and only the displayed one is cut to 12 characters.
            // Without a recorded sha no update is reported, though latest is still filled.
            s.available = !remote.empty() && !rec->sha.empty() && remote != rec->sha;
            s.latest = remote.substr(0, 12);
        } catch (const AppError& e) {
            s.note = e.display();
        }
        return s;
    }
    if (is_dir(rec->source_path)) {
        s.latest = env.st.exec.blocking([&] { return hash_folder(*rec->source_path); });
        // A record without a hash has nothing to compare with, so it reports no update.
        s.available = !rec->hash.empty() && rec->hash != s.latest;
        s.note = "source folder";
    } else {
        s.note = "manual";
    }
    return s;
}

std::vector<InstallReport> update_extension(ExtEnv env, const std::string& kind, const std::string& id,
                                            const InstallOptions& opts) {
    auto rec = read_provenance(item_dir(env, kind, id));
    if (!rec) throw error_code(codes::NO_SOURCE_INFO);
    auto dir = market_folder(env, *rec);
    std::error_code ec;
    // The marketplace folder must exist on disk here; otherwise the record's git source or local
    // folder is tried.
    if (rec->plugin && dir && fs::is_directory(*dir, ec)) {
        auto reports = install_from_marketplace(env, *rec->marketplace, *rec->plugin, opts);
        for (auto& r : reports) {
            // For a record with a claude_key, that key and the earlier install time are carried
            // over into the record just installed. A failed write is ignored, since the install
            // itself is already done.
            if (rec->claude_key) {
                fs::path folder = env.plugins_dir() / r.id;
                if (auto fresh = read_provenance(folder)) {
                    fresh->claude_key = rec->claude_key;
                    fresh->installed_at = rec->installed_at;
                    try {
                        write_provenance(folder, *fresh);
                    } catch (const AppError&) {
                    }
                }
            }
            r.kind = kind;
        }
        return reports;
    }
    if (rec->origin == "git") return install_from_source(env, kind, rec->source, opts);
    if (rec->source_path) projects::check_full_path(*rec->source_path);
    if (!is_dir(rec->source_path)) throw error_code(codes::SOURCE_NOT_FOUND);
    // The old record is the base for the new one with only the hash replaced, taken from the
    // source folder as it is now.
    Provenance base = *rec;
    base.hash = env.st.exec.blocking([&] { return hash_folder(*rec->source_path); });
    return install_folder(env, kind, *rec->source_path, base, true, true, opts);
}

}  // namespace th::ext
