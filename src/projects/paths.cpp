#include "projects/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "projects/store.hpp"

namespace fs = std::filesystem;

namespace th::projects {

namespace {

std::vector<std::string> names_of(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& part : p) {
        const std::string& s = part.native();
        if (s.empty() || s == "/") continue;
        out.push_back(s);
    }
    return out;
}

fs::path join_names(const std::vector<std::string>& names, size_t n) {
    fs::path p = "/";
    for (size_t i = 0; i < n; ++i) p /= names[i];
    return p;
}

std::string text_of(const fs::path& p) { return lossy_utf8(p.native()); }

}  // namespace

fs::path project_root(AppState& st, const std::string& project_id) {
    std::string path;
    {
        auto db = st.db.lock();
        path = get_project(*db, project_id).path;
    }
    return fs::path(path);
}

fs::path canonical_path(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    if (ec) throw AppError::io(ec.message());
    return c;
}

bool path_starts_with(const fs::path& p, const fs::path& base) {
    auto a = names_of(p), b = names_of(base);
    if (p.is_absolute() != base.is_absolute() || b.size() > a.size()) return false;
    for (size_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

fs::path resolve_within_root(const fs::path& root, const std::string& rel, LastLink last) {
    std::error_code ec;
    fs::path croot = fs::canonical(root, ec);
    if (ec) throw error_msg("project root not accessible: " + ec.message());
    // The system cuts a path at a NUL byte: "..\0" would pass the checks below as a plain name and
    // then reach the folder above.
    if (rel.find('\0') != std::string::npos) throw AppError::access_denied("invalid path");

    std::string r = rel;
    for (char& c : r)
        if (c == '\\') c = '/';
    fs::path joined = (!r.empty() && r[0] == '/') ? fs::path(r) : croot / r;

    // Lexical normalisation: "." goes, ".." takes the previous name away.
    std::vector<std::string> names;
    for (const auto& part : joined) {
        const std::string& s = part.native();
        if (s.empty() || s == "/" || s == ".") continue;
        if (s == "..") {
            if (names.empty()) throw AppError::access_denied("path escapes root");
            names.pop_back();
            continue;
        }
        names.push_back(s);
    }

    std::optional<std::string> kept;
    if (last == LastLink::Keep && !names.empty()) {
        kept = names.back();
        names.pop_back();
    }

    // The deepest ancestor that exists (without following a link at its end) is resolved; the names
    // below it do not exist yet and hold no link.
    size_t k = names.size();
    struct stat sb {};
    for (; k > 0; --k)
        if (::lstat(join_names(names, k).c_str(), &sb) == 0) break;
    fs::path base = join_names(names, k);
    fs::path canon = fs::canonical(base, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::too_many_symbolic_link_levels)
            throw AppError::access_denied(text_of(base) + " is a broken link");
        throw AppError::io(ec.message());
    }
    fs::path candidate = canon;
    for (size_t i = k; i < names.size(); ++i) candidate /= names[i];
    if (kept) candidate /= *kept;

    if (!path_starts_with(candidate, croot))
        throw AppError::access_denied(text_of(candidate) + " is outside the project folder");
    return candidate;
}

ResolvedPath resolve_project_path(AppState& st, const std::string& project_id, const std::string& rel,
                                  LastLink last) {
    fs::path root = project_root(st, project_id);
    fs::path full = resolve_within_root(root, rel, last);
    return {std::move(root), std::move(full)};
}

std::string project_relative_path(const fs::path& root, const fs::path& p) {
    std::error_code ec;
    fs::path croot = fs::canonical(root, ec);
    if (ec) croot = root;
    std::string out;
    if (path_starts_with(p, croot)) {
        auto a = names_of(p);
        size_t skip = names_of(croot).size();
        for (size_t i = skip; i < a.size(); ++i) {
            if (!out.empty()) out += '/';
            out += a[i];
        }
    } else {
        out = p.native();
    }
    return lossy_utf8(out);
}

}  // namespace th::projects
