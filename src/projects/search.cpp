#include "projects/search.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <optional>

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

// A plain word found the way a person would look for it: by the rarest of its bytes (memchr), then the
// whole word at each place that byte appears. Much quicker than the pattern machine for a word whose
// first byte is common, or when case does not matter (where the machine has no quick start).
class WordFinder {
  public:
    // Nothing when the word is not one this finder matches exactly as the pattern would: empty, with
    // a line break, not UTF-8, or, when case does not matter, with a byte outside ASCII or a letter
    // that has a case partner outside ASCII (k and s: the Kelvin sign, the long s).
    static std::optional<WordFinder> make(const std::string& word, bool case_sensitive) {
        if (word.empty() || word.find_first_of("\r\n") != std::string::npos || !fsio::valid_utf8(word))
            return std::nullopt;
        if (!case_sensitive)
            for (unsigned char c : word)
                if (c >= 0x80 || c == 'k' || c == 'K' || c == 's' || c == 'S') return std::nullopt;
        WordFinder f;
        f.word_ = case_sensitive ? word : lower(word);
        f.fold_ = !case_sensitive;
        std::size_t best = 0;
        for (std::size_t i = 1; i < word.size(); ++i)
            if (rarity(f.word_[i], f.fold_) > rarity(f.word_[best], f.fold_)) best = i;
        f.at_ = best;
        f.rare_ = static_cast<unsigned char>(f.word_[best]);
        f.rare_upper_ = f.fold_ ? static_cast<unsigned char>(std::toupper(f.rare_)) : f.rare_;
        return f;
    }

    // The start of the first whole word at or after `from`, or npos.
    std::size_t find(std::string_view text, std::size_t from) const {
        const std::size_t n = word_.size();
        std::size_t lo = from + at_, up = from + at_;
        bool two = rare_upper_ != rare_;
        std::size_t next_lo = scan(text, lo, rare_), next_up = two ? scan(text, up, rare_upper_) : std::string_view::npos;
        for (;;) {
            std::size_t c = std::min(next_lo, next_up);
            if (c == std::string_view::npos) return c;
            std::size_t start = c - at_;
            if (start + n <= text.size() && same(text.substr(start, n))) return start;
            if (c == next_lo)
                next_lo = scan(text, c + 1, rare_);
            else
                next_up = scan(text, c + 1, rare_upper_);
        }
    }

  private:
    static std::string lower(std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    // How seldom a byte turns up in source text, roughly: higher is rarer.
    static int rarity(char ch, bool fold) {
        static constexpr std::string_view common = " etaoinsrhldcumfpgwybvkxjqz";
        unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 0x80) return 40;
        // Capitals are rarer than small letters, unless case does not matter (two scans, then).
        if (c >= 'A' && c <= 'Z') return 30 + static_cast<int>(common.find(static_cast<char>(c - 'A' + 'a')));
        if (auto i = common.find(static_cast<char>(c)); i != std::string_view::npos)
            return static_cast<int>(i) - (fold && i > 0 ? 3 : 0);
        if (c >= '0' && c <= '9') return 22;
        if (c == '\t' || c == '_' || c == '(' || c == ')' || c == ';' || c == ',' || c == '.') return 12;
        return 35;
    }
    static std::size_t scan(std::string_view text, std::size_t from, unsigned char byte) {
        if (from >= text.size()) return std::string_view::npos;
        const void* p = std::memchr(text.data() + from, byte, text.size() - from);
        return p ? static_cast<std::size_t>(static_cast<const char*>(p) - text.data()) : std::string_view::npos;
    }
    bool same(std::string_view s) const {
        if (!fold_) return s == word_;
        // The word is ASCII here, so ASCII folding is all there is to do.
        for (std::size_t i = 0; i < s.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            if (c != static_cast<unsigned char>(word_[i])) return false;
        }
        return true;
    }

    std::string word_;  // lower-cased when case does not matter
    bool fold_ = false;
    std::size_t at_ = 0;  // where in the word the rarest byte is
    unsigned char rare_ = 0, rare_upper_ = 0;
};

class Matcher {
  public:
    Matcher(const std::string& query, bool regex, bool case_sensitive) {
        plain_ = !regex && query.find('\r') == std::string::npos;
        if (!regex) word_ = WordFinder::make(query, case_sensitive);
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

    // Appends the hits of a run of whole lines of a file, the first of which is line `first_line`.
    void search(std::string_view text, uint64_t first_line, const std::string& rel, size_t max_hits,
                std::vector<SearchHit>& hits) const {
        // A line's CR only changes what a pattern can see at the line's end; a plain word without a CR
        // finds the same lines either way, so its files are not looked through for one.
        bool has_cr = !plain_ && std::memchr(text.data(), '\r', text.size()) != nullptr;
        if (word_)
            search_whole(text, first_line, rel, max_hits, hits, [&](std::size_t pos) { return word_->find(text, pos); });
        else if (whole_file_ && !has_cr)
            search_whole(text, first_line, rel, max_hits, hits, [&](std::size_t pos) {
                re2::StringPiece m;
                const re2::StringPiece all(text.data(), text.size());
                if (!whole_->Match(all, pos, text.size(), RE2::UNANCHORED, &m, 1)) return std::string_view::npos;
                return static_cast<std::size_t>(m.data() - text.data());
            });
        else
            search_lines(text, first_line, rel, max_hits, hits);
    }

  private:
    static void add_hit(std::vector<SearchHit>& hits, const std::string& rel, uint64_t line,
                        std::string_view text) {
        hits.push_back({lossy_utf8(rel), line, truncate_output(trim_unicode(text), kHitTextBytes)});
    }

    // `next(pos)` gives where the first match at or after pos starts, or npos.
    template <class Next>
    void search_whole(std::string_view text, uint64_t first_line, const std::string& rel, size_t max_hits,
                      std::vector<SearchHit>& hits, Next&& next) const {
        size_t pos = 0, counted = 0;
        uint64_t line_no = first_line;  // the number of the line that holds `counted`
        while (hits.size() < max_hits) {
            size_t at = next(pos);
            if (at == std::string_view::npos) break;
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

    void search_lines(std::string_view text, uint64_t first_line, const std::string& rel, size_t max_hits,
                      std::vector<SearchHit>& hits) const {
        size_t start = 0;
        uint64_t line_no = first_line - 1;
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
    bool plain_ = false;  // a word without CR, searched as it is
    std::optional<WordFinder> word_;
};

// A worker's room for one file's bytes, kept from file to file. Unlike a string it is never filled
// with zeros before the read overwrites it.
struct FileBuffer {
    std::unique_ptr<char[]> data;
    std::size_t room = 0;

    // Room for n bytes, of which the first `keep` are kept.
    void reserve(std::size_t n, std::size_t keep = 0) {
        if (n <= room) return;
        std::size_t grown = std::max(n, std::min<std::size_t>(room + room / 2, kMaxSearchedFile + 1));
        auto bigger = std::make_unique_for_overwrite<char[]>(grown);
        if (keep) std::memcpy(bigger.get(), data.get(), keep);
        data = std::move(bigger);
        room = grown;
    }
};

// The worker's buffer holds this much of a file at a time (more only for a longer line): it stays in
// the processor's cache, where a whole file of megabytes would be copied out to memory and back.
constexpr std::size_t kSearchPiece = 64 * 1024;

uint64_t count_line_feeds(std::string_view text) {
    uint64_t n = 0;
    std::size_t i = 0;
    constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kHigh = 0x8080808080808080ULL, kLf = 0x0a0a0a0a0a0a0a0aULL;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        uint64_t x = w ^ kLf;  // a zero byte where a line feed was
        // One in the top bit of each byte that was a line feed, summed across the word by the multiply.
        n += (((~(((x & kLow7) + kLow7) | x) & kHigh) >> 7) * 0x0101010101010101ULL) >> 56;
    }
    for (; i < text.size(); ++i) n += text[i] == '\n';
    return n;
}

// Appends the hits of a regular file of at most kMaxSearchedFile bytes, read a piece of whole lines
// at a time; nothing when the file is larger, unreadable or not UTF-8. Stops early, with whatever it
// found, once `stop` holds.
void search_file(const std::string& p, const Matcher& matcher, const std::string& rel, size_t max_hits,
                 FileBuffer& buf, std::vector<SearchHit>& hits, const std::atomic<bool>& stop) {
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;
    fsio::Fd owner(fd);
    struct stat sb {};
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || static_cast<uint64_t>(sb.st_size) > kMaxSearchedFile)
        return;
    // The bytes fstat saw are the file searched: reading stops there, without one more read to find
    // the end (a search makes no promise about a file written meanwhile). A file that tells no size
    // is read to its end, up to one byte past the cap.
    const std::size_t size = static_cast<std::size_t>(sb.st_size);
    const std::size_t want = size ? size : kMaxSearchedFile + 1;
    const std::size_t first = hits.size();
    buf.reserve(kSearchPiece);
    std::size_t total = 0, have = 0;  // bytes read; bytes of an unfinished line kept at the buffer's start
    uint64_t line = 1;                // the number of the line at the buffer's start
    bool whole = true;                // the file is searched in one piece
    for (;;) {
        if (have == buf.room) buf.reserve(std::min(buf.room * 2, kMaxSearchedFile + 1), have);
        ssize_t n = ::read(fd, buf.data.get() + have, std::min(buf.room - have, want - total));
        if (n < 0) {
            if (errno == EINTR) continue;
            hits.resize(first);
            return;
        }
        total += static_cast<std::size_t>(n);
        if (total > kMaxSearchedFile) {
            hits.resize(first);
            return;
        }
        const bool end = n == 0 || total == want;
        const std::string_view data(buf.data.get(), have + static_cast<std::size_t>(n));
        std::size_t cut = data.size();
        if (!end) {
            std::size_t lf = data.rfind('\n');
            cut = lf == std::string_view::npos ? 0 : lf + 1;
            if (cut == 0) {  // one line fills the buffer: more room for it
                have = data.size();
                continue;
            }
            whole = false;
        }
        const std::string_view piece = data.substr(0, cut);
        const std::size_t before = hits.size();
        if (before < max_hits) matcher.search(piece, line, rel, max_hits, hits);
        // A file with a byte that is not UTF-8 gives no hits. Validation only matters for a file
        // that gave some, but a file in pieces cannot look back at the ones it has dropped.
        if ((!whole || hits.size() > before) && !fsio::valid_utf8(piece)) {
            hits.resize(first);
            return;
        }
        if (end || stop.load(std::memory_order_relaxed)) return;
        if (hits.size() < max_hits) line += count_line_feeds(piece);
        have = data.size() - cut;
        std::memmove(buf.data.get(), buf.data.get() + cut, have);
    }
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
        std::string path;  // a string, not a path, which would be split into its parts for each file
        std::string rel;
        std::vector<SearchHit> hits;
    };
    std::atomic<bool> enough{false};
    // Hits already kept: all of them come from files before any file still being searched, which can
    // then add at most the rest.
    std::atomic<std::size_t> kept{0};
    OrderedPipeline<FileJob, FileBuffer> pipeline(
        [&](FileJob& f, FileBuffer& buf) {
            if (enough.load(std::memory_order_relaxed)) return;
            try {
                search_file(f.path, matcher, f.rel, max_hits - kept.load(std::memory_order_relaxed), buf, f.hits,
                            enough);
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
            kept = hits.size();
            if (hits.size() >= max_hits) enough = true;
        },
        16, OrderedPipeline<FileJob, FileBuffer>::FoldOn::Worker);
    // Small batches first, so a search that meets its cap early stops early; and small ones throughout,
    // as the workers run ahead of the oldest unfinished batch by up to the whole window of batches in
    // flight, and everything found that far past the cap is thrown away.
    std::size_t batch_size = 16;
    std::vector<FileJob> batch;
    walk_project_files(croot, [&](const walk::Entry& e) {
        batch.push_back({e.path.native(), e.rel, {}});
        if (batch.size() >= batch_size) {
            pipeline.submit(std::move(batch));
            batch.clear();
            batch_size = std::min<std::size_t>(batch_size * 2, 64);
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
