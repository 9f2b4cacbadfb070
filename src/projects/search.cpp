#include "projects/search.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "core/error.hpp"
#include "core/ordered_pipeline.hpp"
#include "core/text.hpp"
#include "core/walker.hpp"
#include "projects/discovery.hpp"
#include "projects/fsio.hpp"
#include "projects/paths.hpp"

namespace fs = std::filesystem;

namespace th::projects {

namespace {

walk::Options project_walk_options() {
    walk::Options o;
    o.hidden = true;
    o.git_ignore = true;
    o.git_exclude = true;
    o.git_global = true;
    o.require_git = true;
    o.dot_ignore = true;
    o.enter_dir = [](const walk::Entry& e) { return keep_walk_entry(e); };
    return o;
}

// Walks the project's regular files; `visit` returns false to stop.
template <class F>
void walk_project_files(const fs::path& root, F&& visit) {
    walk::walk(root, project_walk_options(), [&](const walk::Entry& e) {
        if (!e.is_file || e.is_symlink || !keep_walk_entry(e)) return true;
        return visit(e);
    });
}

// A pattern whose matches may be looked for in a whole file at once: line anchors become line-wise
// and no match crosses a line end. Patterns with text anchors or inline flag groups are matched line
// by line instead, where the two readings could differ.
bool needs_line_mode(const std::string& pattern) {
    return pattern.find("\\A") != std::string::npos || pattern.find("\\z") != std::string::npos ||
           pattern.find("(?") != std::string::npos;
}

class Matcher {
  public:
    Matcher(const std::string& query, bool regex, bool case_sensitive) {
        std::string pattern = regex ? query : RE2::QuoteMeta(query);
        RE2::Options opt;
        opt.set_log_errors(false);
        opt.set_case_sensitive(case_sensitive);
        opt.set_encoding(RE2::Options::EncodingUTF8);
        if (regex) opt.set_max_mem(kRegexMaxMem);
        line_ = std::make_unique<RE2>(pattern, opt);
        if (!line_->ok()) throw error_msg("regex: " + line_->error());
        whole_file_ = !needs_line_mode(pattern);
        if (whole_file_) {
            RE2::Options wopt = opt;
            wopt.set_never_nl(true);
            wopt.set_max_mem(regex ? kRegexMaxMem : opt.max_mem());
            whole_ = std::make_unique<RE2>("(?m)" + pattern, wopt);
            if (!whole_->ok()) whole_file_ = false;
        }
    }

    // Appends the hits of one file's bytes. Returns false when the file must be skipped (not UTF-8).
    bool search(std::string_view text, const std::string& rel, size_t max_hits,
                std::vector<SearchHit>& hits) const {
        size_t first = hits.size();
        bool has_cr = std::memchr(text.data(), '\r', text.size()) != nullptr;
        if (whole_file_ && !has_cr)
            search_whole(text, rel, max_hits, hits);
        else
            search_lines(text, rel, max_hits, hits);
        // Validation only matters for a file that gave hits: one without gives none either way.
        if (hits.size() > first && !fsio::valid_utf8(text)) {
            hits.resize(first);
            return false;
        }
        return true;
    }

  private:
    static void add_hit(std::vector<SearchHit>& hits, const std::string& rel, uint64_t line,
                        std::string_view text) {
        hits.push_back({rel, line, truncate_output(trim_unicode(text), kHitTextBytes)});
    }

    void search_whole(std::string_view text, const std::string& rel, size_t max_hits,
                      std::vector<SearchHit>& hits) const {
        const re2::StringPiece all(text.data(), text.size());
        size_t pos = 0, counted = 0;
        uint64_t line_no = 1;  // the number of the line that holds `counted`
        while (hits.size() < max_hits) {
            re2::StringPiece m;
            if (!whole_->Match(all, pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
            size_t at = static_cast<size_t>(m.data() - text.data());
            // The empty rest after a final line feed is no further line.
            if (at == text.size() && (text.empty() || text.back() == '\n')) break;
            line_no += count_lf(text, counted, at);
            counted = at;
            size_t ls = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
            ls = ls == std::string_view::npos ? 0 : ls + 1;
            size_t le = text.find('\n', at);
            if (le == std::string_view::npos) le = text.size();
            add_hit(hits, rel, line_no, text.substr(ls, le - ls));
            if (le >= text.size()) break;
            pos = le + 1;
        }
    }

    static uint64_t count_lf(std::string_view text, size_t from, size_t to) {
        uint64_t n = 0;
        const char* p = text.data() + from;
        const char* end = text.data() + to;
        while (p < end &&
               (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p))))) {
            ++n;
            ++p;
        }
        return n;
    }

    void search_lines(std::string_view text, const std::string& rel, size_t max_hits,
                      std::vector<SearchHit>& hits) const {
        size_t start = 0;
        uint64_t line_no = 0;
        while (start < text.size() && hits.size() < max_hits) {
            size_t nl = text.find('\n', start);
            size_t stop = nl == std::string_view::npos ? text.size() : nl;
            std::string_view line = text.substr(start, stop - start);
            if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
            ++line_no;
            if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *line_))
                add_hit(hits, rel, line_no, line);
            if (nl == std::string_view::npos) break;
            start = nl + 1;
        }
    }

    std::unique_ptr<RE2> line_, whole_;
    bool whole_file_ = false;
};

// Reads a regular file of at most kMaxSearchedFile bytes; false when it is larger or unreadable.
bool read_small_file(const fs::path& p, std::string& buf) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    fsio::Fd owner(fd);
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || static_cast<uint64_t>(sb.st_size) > kMaxSearchedFile)
        return false;
    try {
        fsio::read_all(fd, buf, kMaxSearchedFile);
    } catch (const AppError&) {
        return false;
    }
    return buf.size() <= kMaxSearchedFile;
}

}  // namespace

bool keep_walk_entry(const walk::Entry& e) {
    std::string name = e.path.filename().string();
    return name != ".git" && std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) == SKIP_DIRS.end();
}

std::vector<SearchHit> search_project_files(const fs::path& root, const std::string& query, bool regex,
                                            bool case_sensitive, size_t max_hits) {
    Matcher matcher(query, regex, case_sensitive);
    fs::path croot = canonical_path(root);
    std::vector<SearchHit> hits;
    if (max_hits == 0) return hits;

    // Files are read and matched on a few threads while the walk goes on; their hits are appended in
    // walk order, so the answer is the one a file-by-file pass gives, cap included.
    struct FileJob {
        fs::path path;
        std::string rel;
        std::vector<SearchHit> hits;
    };
    std::atomic<bool> enough{false};
    OrderedPipeline<FileJob, std::string> pipeline(
        [&](FileJob& f, std::string& buf) {
            if (enough.load(std::memory_order_relaxed)) return;
            try {
                if (read_small_file(f.path, buf)) matcher.search(buf, lossy_utf8(f.rel), max_hits, f.hits);
            } catch (...) {
                // Out of memory on one file: it is skipped like an unreadable one.
                f.hits.clear();
            }
        },
        [&](std::vector<FileJob>& batch) {
            for (FileJob& f : batch) {
                for (SearchHit& h : f.hits) {
                    if (hits.size() >= max_hits) break;
                    hits.push_back(std::move(h));
                }
            }
            if (hits.size() >= max_hits) enough = true;
        },
        16);
    // Small batches first, so a search that meets its cap early stops early.
    std::size_t batch_size = 16;
    std::vector<FileJob> batch;
    walk_project_files(croot, [&](const walk::Entry& e) {
        batch.push_back({e.path, e.rel, {}});
        if (batch.size() >= batch_size) {
            pipeline.submit(std::move(batch));
            batch.clear();
            batch_size = std::min<std::size_t>(batch_size * 2, 256);
        }
        return !enough.load();
    });
    if (!batch.empty() && !enough.load()) pipeline.submit(std::move(batch));
    pipeline.finish();
    return hits;
}

std::vector<std::string> list_project_files(const fs::path& root) {
    std::error_code ec;
    fs::path walk_root = fs::canonical(root, ec);
    if (ec) walk_root = root;
    std::vector<std::string> out;
    walk_project_files(walk_root, [&](const walk::Entry& e) {
        out.push_back(lossy_utf8(e.rel));
        return out.size() < kMaxListedFiles;
    });
    return out;
}

Json search_hits_value(const std::vector<SearchHit>& hits) {
    Json arr = Json::array();
    for (const auto& h : hits) {
        Json o = Json::object();
        o["path"] = h.path;
        o["line"] = h.line;
        o["text"] = h.text;
        arr.push_back(std::move(o));
    }
    return arr;
}

std::string search_hits_json(const std::vector<SearchHit>& hits) {
    return search_hits_value(hits).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace th::projects
