/*
 * Searches chosen folders for projects and reports each one found, noting whether it is already
 * stored. The walk goes depth first, stops at the first project folder on each branch and is
 * bounded by a level limit. Stored paths are read under the database lock, which is released
 * before the walk starts. Folders are compared by an identity as well as by their text, both to
 * drop repeats among overlapping search folders and to recognise stored projects under another
 * spelling.
 */
#include "projects/discovery.hpp"

#include "core/record_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <unordered_set>

#include "core/dispatcher.hpp"
#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "projects/paths.hpp"

namespace th::projects {

namespace fs = std::filesystem;

namespace {

using record::field;
using record::list_json;

std::string str_field(const Json& j, const char* key) {
    return record::req_string(j, key);
}
std::vector<std::string> list_field(const Json& j, const char* key) {
    return record::string_list(field(j, key));
}

}  // namespace

// Compares the whole name, case included; a name that merely contains a listed one is still
// visited.
bool is_skip_dir(std::string_view name) {
    return std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

Json discovered_to_json(const DiscoveredProject& d) {
    Json j = Json::object();
    j["name"] = d.name;
    j["path"] = d.path;
    j["stacks"] = list_json(d.stacks);
    j["platform"] = d.platform;
    j["markers"] = list_json(d.markers);
    j["alreadyAdded"] = d.already_added;
    return j;
}

// Fields are read in a fixed order, so with several bad ones the first in that order is reported.
// Keys other than these six are not looked at.
DiscoveredProject discovered_from_json(const Json& j) {
    if (!j.is_object()) throw std::runtime_error(invalid_type_reason(j, "struct DiscoveredProject"));
    DiscoveredProject d;
    d.name = str_field(j, "name");
    d.path = str_field(j, "path");
    d.stacks = list_field(j, "stacks");
    d.platform = str_field(j, "platform");
    d.markers = list_field(j, "markers");
    const Json& added = field(j, "alreadyAdded");
    if (!added.is_boolean()) throw std::runtime_error(invalid_type_reason(added, "a boolean"));
    d.already_added = added.get<bool>();
    return d;
}

std::string folder_display_name(std::string_view path_text) {
    // The last normal component: empty and "." components do not count, and a path that ends in
    // ".." or has no component at all (a root) is named by its whole text.
    std::string_view last;
    bool any = false;
    std::size_t start = 0;
    // The bound includes size() because a trailing slash leaves start exactly there; the last
    // segment is then empty and ignored. So "/w/app/" gives "app", "/w/." gives "w", and "/" and
    // "/w/.." are returned whole.
    while (start <= path_text.size()) {
        auto slash = path_text.find('/', start);
        std::string_view seg =
            path_text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!seg.empty() && seg != ".") {
            last = seg;
            any = true;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (!any || last == "..") return lossy_utf8(path_text);
    return lossy_utf8(last);
}

// Separate from the constructor so that the lock is needed just for this query, while the
// identities are worked out after it is released.
std::vector<std::string> KnownFolders::stored_paths(SQLite::Database& db) {
    try {
        SQLite::Statement st(db, "SELECT path FROM projects");
        std::vector<std::string> out;
        while (st.executeStep()) out.push_back(st.getColumn(0).getString());
        return out;
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
}

KnownFolders::KnownFolders(const std::vector<std::string>& stored) {
    for (const auto& p : stored) add(p);
}

// Returns the stored spelling, not the one asked for. Exact text is tried over all entries first,
// so a path stored literally is preferred to an earlier entry that merely shares its identity.
std::optional<std::string> KnownFolders::find(const std::string& path) const {
    for (const auto& e : entries_)
        if (e.text == path) return e.text;
    std::string id = folder_identity(path);
    for (const auto& e : entries_)
        if (e.identity == id) return e.text;
    return std::nullopt;
}

void KnownFolders::add(const std::string& path) {
    entries_.push_back({path, folder_identity(path)});
}

// Clamps while still 64 bits wide, so a huge value cannot wrap when narrowed to int: none gives 4,
// 0 gives 1 and 20 gives 8.
int discovery_depth(std::optional<int64_t> depth) {
    int64_t d = depth.value_or(4);
    return int(std::clamp<int64_t>(d, 1, 8));
}

// Carries two forms of the same place: dir keeps the raw name bytes for file access, path_text the
// readable form that is reported. They differ when a name is not valid UTF-8.
void discover_walk(const fs::path& dir, const std::string& path_text, int level, int limit,
                   std::vector<FoundProject>& found) {
    if (auto info = detect_stack(dir)) {
        found.emplace_back(path_text, std::move(*info));
        return;  // nothing below a project folder is visited
    }
    // Tested after detect_stack(), so folders at the limit are still examined but not opened. With
    // limit 1, the starting folder and its direct children are checked.
    if (level >= limit) return;

    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    std::vector<std::string> children;  // raw names of real (not linked) sub-folders
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code sec;
        // symlink_status() does not follow links, so a link pointing back to a parent cannot send
        // the walk round in a loop.
        fs::file_status s = it->symlink_status(sec);
        if (sec || !fs::is_directory(s)) continue;  // links, files and unreadable entries
        children.push_back(it->path().filename().native());
    }
    // Directory iteration has no defined order; sorting the raw names makes repeated searches list
    // projects in the same order.
    std::sort(children.begin(), children.end());

    for (const auto& raw : children) {
        std::string name = lossy_utf8(raw);
        if (!name.empty() && name[0] == '.') continue;
        if (is_skip_dir(name)) continue;
        std::string child_text = path_text;
        // Avoids a double slash when the parent already ends in one: "/" and "srv" give "/srv".
        if (child_text.empty() || child_text.back() != '/') child_text += '/';
        child_text += name;
        discover_walk(dir / raw, child_text, level + 1, limit, found);
    }
}

std::vector<DiscoveredProject> discover_projects(AppState& st, const std::vector<std::string>& folders,
                                                 int limit) {
    // Goes over the whole list before the database or the disk is used, so checking is not
    // interleaved with searching.
    for (const auto& folder : folders) check_full_path(folder);
    std::vector<std::string> stored;
    {
        auto db = st.db.lock();
        stored = KnownFolders::stored_paths(db.conn());
    }
    const KnownFolders known(stored);
    std::vector<DiscoveredProject> out;
    // Each folder once, whatever spelling or link reached it: the first occurrence wins.
    std::unordered_set<std::string> listed;
    for (const auto& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;  // a link to a folder counts as a folder here
        std::vector<FoundProject> found;
        discover_walk(folder, folder, 0, limit, found);
        for (auto& [path, info] : found) {
            // Search folders may overlap: with "/w" and "/w/app" given, the project in app is
            // found twice but listed once, under the spelling met first.
            if (!listed.insert(folder_identity(path)).second) continue;
            DiscoveredProject d;
            d.name = folder_display_name(path);
            // Copied rather than moved, because the lookup in known below still needs path.
            d.path = path;
            d.stacks = std::move(info.stacks);
            d.platform = std::move(info.platform);
            d.markers = std::move(info.markers);
            d.already_added = known.find(path).has_value();
            out.push_back(std::move(d));
        }
    }
    return out;
}

}  // namespace th::projects
