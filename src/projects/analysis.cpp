#include "projects/analysis.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/ordered_pipeline.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/walker.hpp"
#include "projects/discovery.hpp"
#include "projects/manifests.hpp"
#include "projects/scan_git.hpp"
#include "projects/stack.hpp"

namespace th::projects {

namespace fs = std::filesystem;

namespace {

// A source file over this size still counts in files and bytes, but its contents are not examined;
// exactly 2097152 bytes is still read.
constexpr std::uint64_t kMaxReadBytes = 2 * 1024 * 1024;
constexpr std::size_t kSecretCap = 50;
constexpr std::size_t kReadmeBytes = 1500;
// A README past this counts as unreadable: only its first 1500 bytes would be kept anyway.
constexpr std::uint64_t kMaxReadmeBytes = 64ull * 1024 * 1024;

// An initializer_list does not own its elements. Here they live as long as the static table
// initialised with them, so do not keep a Language built from a temporary list.
struct Language {
    std::string_view name;
    std::initializer_list<std::string_view> exts;
};

// A row's position is the language's id: FileWork::lang and the tallies in analyze_folder index by
// it. Extensions are written in lower case without the dot because language_of compares them
// exactly. A new row needs the array size raised in both places.
const std::array<Language, 32>& language_table() {
    static const std::array<Language, 32> table{{
        {"Rust", {"rs"}},
        {"TypeScript", {"ts", "tsx", "mts", "cts"}},
        {"JavaScript", {"js", "jsx", "mjs", "cjs"}},
        {"Python", {"py"}},
        {"Go", {"go"}},
        {"Java", {"java"}},
        {"Kotlin", {"kt", "kts"}},
        {"Swift", {"swift"}},
        {"Dart", {"dart"}},
        {"Objective-C", {"m", "mm"}},
        {"C", {"c", "h"}},
        {"C++", {"cc", "cpp", "cxx", "hh", "hpp"}},
        {"C#", {"cs"}},
        {"F#", {"fs"}},
        {"Ruby", {"rb"}},
        {"PHP", {"php"}},
        {"Vue", {"vue"}},
        {"Svelte", {"svelte"}},
        {"HTML", {"html", "htm"}},
        {"CSS", {"css"}},
        {"SCSS/LESS", {"scss", "sass", "less"}},
        {"SQL", {"sql"}},
        {"Shell", {"sh", "bash", "zsh"}},
        {"PowerShell", {"ps1"}},
        {"JSON", {"json"}},
        {"YAML", {"yaml", "yml"}},
        {"TOML", {"toml"}},
        {"XML", {"xml"}},
        {"Markdown", {"md", "mdx"}},
        {"Gradle", {"gradle"}},
        {"Lua", {"lua"}},
        {"R", {"r"}},
    }};
    return table;
}

// Index into the language table of a lower-cased extension, or -1.
int language_of(std::string_view ext) {
    const auto& t = language_table();
    // The first row that lists the extension wins, so "h" counts as C even in a C++ project.
    for (std::size_t i = 0; i < t.size(); ++i)
        for (auto e : t[i].exts)
            if (e == ext) return int(i);
    return -1;
}

// Compared with the whole lower-cased file name, so entries must be lower case: "Dockerfile"
// matches, "Dockerfile.dev" does not.
constexpr std::array<std::string_view, 16> kInfraNames{
    "dockerfile",   "docker-compose.yml",  "docker-compose.yaml",
    "compose.yaml", "compose.yml",         "nginx.conf",
    "procfile",     "ecosystem.config.js", "vercel.json",
    "netlify.toml", ".gitlab-ci.yml",      "jenkinsfile",
    "fly.toml",     "render.yaml",         "app.yaml",
    "makefile",
};

// Bytes from 0x80 up stay as they are, so multi-byte UTF-8 characters survive, and the result does
// not depend on the locale.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The size test comes first because the subtraction would wrap around for a suffix longer than the
// text.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Strict UTF-8 check (no overlongs, no surrogates, nothing past U+10FFFF) with an ASCII fast path.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
#ifdef __SSE2__
        // The mask gathers the top bit of sixteen bytes; zero means all of them are ASCII.
        while (end - p >= 16 && _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) == 0)
            p += 16;
#endif
        // The same test on eight bytes; memcpy makes the read legal at an address that is not
        // aligned for a 64-bit integer.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull) break;
            p += 8;
        }
        if (p >= end) break;
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int n;
        std::uint32_t cp;
        // The lead byte gives the number of continuation bytes and the first bits of the code
        // point. C0 and C1 are left out since they could only start an overlong form. For C3 A9, n
        // is 1 and cp goes from 0x03 to 0x03 << 6 | 0x29 = 0xE9.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The character needs n + 1 bytes, so one cut off by the end of the text is refused before
        // p[i] could read past it.
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The lead byte alone does not settle these ranges: E0 80 80 decodes to 0, an overlong
        // form, and F4 90 80 80 to 0x110000, past the last code point. Two-byte forms need no
        // test, as starting at C2 already gives at least 0x80.
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += n + 1;
    }
    return true;
}

// Reads a regular file of at most `cap` bytes whole; false when it is not one or cannot be read.
// Never blocks on a FIFO or device that took a file's place.
// A reusable read buffer that is not cleared before each use.
struct Buffer {
    std::unique_ptr<char[]> data;
    std::size_t cap = 0;
    // Growing drops the old contents and moves the memory, so a view taken from an earlier use
    // must not be read after the next call. Capacity at least doubles on growth, which keeps
    // reallocations few over many files.
    char* get(std::size_t n) {
        if (n > cap) {
            cap = std::max(n, cap * 2);
            data.reset(new char[cap]);
        }
        return data.get();
    }
};

// `size`, when given, receives the size of a regular file even when it is over the cap.
bool read_regular_file(const char* path, std::uint64_t cap, bool follow, Buffer& buf, std::string_view& out,
                       std::optional<std::uint64_t>* size = nullptr, int dirfd = AT_FDCWD) {
    // O_NOFOLLOW refuses a link only in the last part of the path; links in earlier parts are
    // still followed. An absolute `path` makes openat ignore `dirfd`.
    int fd = ::openat(dirfd, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    struct stat st;
    // Type and size are taken from the open descriptor, not the path, so they belong to the very
    // file that is read even if the name is replaced meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && size) *size = std::uint64_t(st.st_size);
    ok = ok && std::uint64_t(st.st_size) <= cap;
    if (ok) {
        std::size_t want = std::size_t(st.st_size);
        // The extra byte makes an empty file ask for memory too, where a fresh buffer would
        // otherwise hand back null. No terminator is written there.
        char* p = buf.get(want + 1);
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = ::read(fd, p + got, want - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            // The file shrank after fstat: what was read still counts as the whole. Bytes appended
            // after fstat are not read, as the loop stops at `want`.
            if (n == 0) break;
            got += std::size_t(n);
        }
        // The view points into `buf` and holds only until that buffer is used again or destroyed.
        out = std::string_view(p, got);
    }
    ::close(fd);
    return ok;
}

// Applied to folders in opts.enter_dir and to files in the walk callback, so a plain file named
// ".git" is left out as well.
bool skip_name(std::string_view name) {
    return name == ".git" || std::find(SKIP_DIRS.begin(), SKIP_DIRS.end(), name) != SKIP_DIRS.end();
}

std::vector<SecretPattern> compile_secret_table() {
    struct Row {
        const char* pattern;
        const char* kind;
        const char* literal;
    };
    static const Row rows[] = {
        {"AKIA[0-9A-Z]{16}", "AWS access key", "AKIA"},
        {"-----BEGIN (?:RSA |EC |OPENSSH |DSA )?PRIVATE KEY-----", "Private key", "-----BEGIN "},
        {"ghp_[0-9A-Za-z]{36}", "GitHub token", "ghp_"},
        {"sk-[0-9A-Za-z_\\-]{32,}", "API secret key (sk-...)", "sk-"},
        {"xox[baprs]-[0-9A-Za-z\\-]{10,}", "Slack token", "xox"},
        {"AIza[0-9A-Za-z_\\-]{35}", "Google API key", "AIza"},
    };
    std::vector<SecretPattern> out;
    for (const auto& r : rows)
        if (auto p = compile_secret_pattern(r.pattern, r.kind, r.literal)) out.push_back(std::move(*p));
    return out;
}

// One regular file met by the walk and what its contents gave.
// A folder handle shared by the files of that folder in flight, so their look-ups start there instead
// of at the root of the file system. Few are open at once; past the limit files go by full path.
class DirHandle {
  public:
    // The O_PATH handle cannot list or read the folder; it only serves as the starting point for
    // openat and fstatat. When the limit is reached or the open fails, fd_ stays -1 and Examiner
    // uses the full path.
    explicit DirHandle(const std::string& path, bool follow) {
        // This counts live objects, not open descriptors, and the destructor lowers it in either
        // case, so the count stays balanced. With 64 alive, the next one reads 64 and opens
        // nothing.
        if (live().fetch_add(1) < kMaxLive)
            fd_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    }
    ~DirHandle() {
        if (fd_ >= 0) ::close(fd_);
        live().fetch_sub(1);
    }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    int fd() const { return fd_; }

  private:
    static constexpr int kMaxLive = 64;
    static std::atomic<int>& live() {
        static std::atomic<int> n{0};
        return n;
    }
    int fd_ = -1;
};

// The walk callback fills the names, lang and secret_eligible, Examiner the rest, and fold reads
// the result. `path` and `name` keep the raw bytes needed to open the file; `rel` and `lower` are
// altered for matching and the report and must not be used to open it.
struct FileWork {
    std::string path, rel, lower;
    std::shared_ptr<const DirHandle> dir;
    std::string name;  // the name in that folder
    int lang = -1;
    bool secret_eligible = false;
    std::uint64_t size = 0;
    bool read = false;  // read whole as UTF-8 text
    std::uint64_t lines = 0, todo = 0, fixme = 0;
    std::uint32_t secret_mask = 0;  // bit i: secret pattern i matched
};

constexpr std::size_t kBatch = 256;

// Finds up to eight short texts in one pass: a table of their first two bytes picks the positions
// worth comparing.
class NeedleScan {
  public:
    explicit NeedleScan(std::vector<std::string> needles) : needles_(std::move(needles)) {
        for (std::size_t i = 0; i < needles_.size() && i < 8; ++i) {
            const std::string& n = needles_[i];
            // A shorter needle gets no bit and its count stays 0, which says nothing about the
            // text; Examiner therefore treats such a literal as unknown.
            if (n.size() < 2) continue;
            auto key = std::size_t(static_cast<unsigned char>(n[0])) |
                       std::size_t(static_cast<unsigned char>(n[1])) << 8;
            table_[key] = std::uint8_t(table_[key] | (1u << i));
        }
    }
    // counts[i]: occurrences of needle i (none of them overlaps itself).
    void scan(std::string_view text, std::array<std::uint64_t, 8>& counts) const {
        counts.fill(0);
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t n = text.size();
        std::size_t i = 0;
#ifdef __SSE2__
        // Sixteen positions at a time: only those where some needle's first two bytes start are
        // looked at one by one.
        __m128i first[8], second[8];
        std::size_t pairs = 0;
        for (const auto& nd : needles_) {
            if (nd.size() < 2 || pairs == 8) continue;
            first[pairs] = _mm_set1_epi8(nd[0]);
            second[pairs] = _mm_set1_epi8(nd[1]);
            ++pairs;
        }
        // The second load starts one byte later, so a round touches 17 bytes. With n = 17 one
        // round covers positions 0 to 15, and position 16 cannot start a needle of two bytes or
        // more.
        for (; i + 17 <= n; i += 16) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
            __m128i hit = _mm_setzero_si128();
            for (std::size_t k = 0; k < pairs; ++k)
                hit = _mm_or_si128(hit,
                                   _mm_and_si128(_mm_cmpeq_epi8(a, first[k]), _mm_cmpeq_epi8(b, second[k])));
            unsigned mask = unsigned(_mm_movemask_epi8(hit));
            while (mask) {
                std::size_t at = i + std::size_t(__builtin_ctz(mask));
                // Clears the lowest set bit: for binary 1010, position 1 is checked first, then
                // 1000 is left and gives position 3.
                mask &= mask - 1;
                check_at(p, n, at, counts);
            }
        }
#endif
        // Takes the positions the blocks left over, or the whole text without SSE2. The bound
        // keeps p[i + 1] inside the text, so a text of zero or one byte is not looked at.
        for (; i + 1 < n; ++i) check_at(p, n, i, counts);
    }

  private:
    void check_at(const unsigned char* p, std::size_t n, std::size_t i,
                  std::array<std::uint64_t, 8>& counts) const {
        std::uint8_t m = table_[std::size_t(p[i]) | std::size_t(p[i + 1]) << 8];
        // Bit k stands for needle k, and the loop ends once no bits are left. The length test
        // before memcmp stops a needle cut off by the end of the text from reading past it.
        for (std::size_t k = 0; m; ++k, m >>= 1) {
            if (!(m & 1)) continue;
            const std::string& nd = needles_[k];
            if (n - i >= nd.size() && std::memcmp(p + i, nd.data(), nd.size()) == 0) ++counts[k];
        }
    }

    std::vector<std::string> needles_;
    // One slot for each pair of bytes, 64 KiB held inside the object itself; analyze_folder puts
    // the Examiner on the heap, which keeps this off the stack.
    std::array<std::uint8_t, 65536> table_{};
};

// Holds the patterns by reference, so the vector must outlive it. A call changes only the FileWork
// and Buffer it is given, which lets one Examiner serve all of the pipeline's workers.
struct Examiner {
    const std::vector<SecretPattern>& patterns;
    NeedleScan needles;  // 0: TODO, 1: FIXME, 2..: the secret patterns' literals

    explicit Examiner(const std::vector<SecretPattern>& p) : patterns(p), needles(needle_list(p)) {}

    static std::vector<std::string> needle_list(const std::vector<SecretPattern>& p) {
        std::vector<std::string> out{"TODO", "FIXME"};
        for (std::size_t i = 0; i < p.size() && out.size() < 8; ++i) out.push_back(p[i].literal);
        return out;
    }

    void operator()(FileWork& f, Buffer& buf) const {
        const bool relative = f.dir && f.dir->fd() >= 0;
        const int at = relative ? f.dir->fd() : AT_FDCWD;
        const char* p = relative ? f.name.c_str() : f.path.c_str();
        auto stat_size = [&] {
            struct stat st;
            f.size = ::fstatat(at, p, &st, AT_SYMLINK_NOFOLLOW) == 0 ? std::uint64_t(st.st_size) : 0;
        };
        // A file of no known language is only measured: it is not opened here and so adds no
        // lines, marks or secrets.
        if (f.lang < 0) return stat_size();
        // Source files are opened anyway: their size comes from the open file, saving a lookup.
        std::string_view text;
        std::optional<std::uint64_t> size;
        bool ok = read_regular_file(p, kMaxReadBytes, false, buf, text, &size, at);
        // Set even when `ok` is false because the file is over the cap. It is empty when the file
        // could not be opened or is not a regular one, and then the size is looked up by name,
        // ending as 0 if that fails too.
        if (size)
            f.size = *size;
        else
            stat_size();
        // `read` stays false, so fold counts the file and its bytes for the language but no lines
        // or marks.
        if (!ok || !valid_utf8(text)) return;
        f.read = true;
        f.lines = count_lines(text);
        std::array<std::uint64_t, 8> counts;
        needles.scan(text, counts);
        f.todo = counts[0];
        f.fixme = counts[1];
        if (!f.secret_eligible) return;
        // secret_mask has 32 bits, and a shift by 32 or more would be undefined.
        for (std::size_t i = 0; i < patterns.size() && i < 32; ++i) {
            const auto& p = patterns[i];
            // A pattern whose literal is absent cannot match; one without a known literal always runs.
            bool literal_known = !p.literal.empty() && p.literal.size() >= 2 && i + 2 < 8;
            if (literal_known && counts[i + 2] == 0) continue;
            if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *p.re))
                f.secret_mask |= 1u << i;
        }
    }
};

// first_seen is a rank, 0 for the first language met, and means something only when `seen` is set.
// It breaks ties when the languages are sorted.
struct LangCount {
    std::uint64_t files = 0, lines = 0, bytes = 0;
    bool seen = false;
    std::size_t first_seen = 0;
};

// Stored scans keep no secret: a password or token in a URL's user part goes, and whatever a secret
// pattern matches becomes "[redacted]", in keys and values alike.
std::string redact_text(std::string s, const std::vector<SecretPattern>& patterns) {
    // For web and ftp URLs everything before the @ goes, even a lone token without a colon.
    // password_info covers other schemes but demands a colon, so a plain user name in an ssh URL
    // stays. Both keep the scheme through group 1.
    static const re2::RE2 user_info(R"(((?i:https?|ftp)://)[^/?#@\s"']*@)");
    static const re2::RE2 password_info(R"(([A-Za-z][A-Za-z0-9+.\-]*://)[^/?#@:\s"']*:[^/?#@\s"']*@)");
    re2::RE2::GlobalReplace(&s, user_info, "\\1");
    re2::RE2::GlobalReplace(&s, password_info, "\\1");
    for (const auto& p : patterns)
        if (p.literal.empty() || s.find(p.literal) != std::string::npos) re2::RE2::GlobalReplace(&s, *p.re, "[redacted]");
    return s;
}

// Builds a redacted copy from the leaves up; numbers, booleans and null come back unchanged. Keys
// that become equal through redaction end as one entry holding the last value.
Json redact_json(const Json& j, const std::vector<SecretPattern>& patterns) {
    if (j.is_string()) return redact_text(j.get<std::string>(), patterns);
    if (j.is_array()) {
        Json out = Json::array();
        for (const auto& e : j) out.push_back(redact_json(e, patterns));
        return out;
    }
    if (j.is_object()) {
        Json out = Json::object();
        for (auto it = j.begin(); it != j.end(); ++it) out[redact_text(it.key(), patterns)] = redact_json(it.value(), patterns);
        return out;
    }
    return j;
}

}  // namespace

// Gives nothing for a pattern RE2 rejects, and Quiet keeps RE2 from logging it. `literal` is not
// checked against the pattern: pass text that every match contains, or an empty one to have the
// regex always run.
std::optional<SecretPattern> compile_secret_pattern(std::string_view pattern, std::string_view kind,
                                                    std::string_view literal) {
    auto re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
    if (!re->ok()) return std::nullopt;
    return SecretPattern{std::move(re), std::string(kind), std::string(literal)};
}

// A last line without a newline counts too: "a\nb" and "a\nb\n" both give 2, "\n" gives 1 and an
// empty text 0.
std::uint64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::uint64_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
#ifdef __SSE2__
    // Sixteen bytes at a time; the per-byte tallies are summed before they can overflow.
    const __m128i nl = _mm_set1_epi8('\n');
    while (end - p >= 16) {
        __m128i acc = _mm_setzero_si128();
        // A matching byte compares to 0xFF, which is -1, so subtracting it adds one to that byte's
        // tally. A tally holds at most 255, hence at most 255 rounds before it is emptied into n.
        for (int k = 0; k < 255 && end - p >= 16; ++k, p += 16)
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), nl));
        // Sums each half of eight tallies into its own 64-bit lane, read back as words 0 and 4. A
        // half is at most 8 * 255 = 2040, so the 16-bit extract loses nothing.
        __m128i sad = _mm_sad_epu8(acc, _mm_setzero_si128());
        n += std::uint64_t(_mm_cvtsi128_si32(sad)) + std::uint64_t(_mm_extract_epi16(sad, 4));
    }
#endif
    for (; p < end; ++p) n += *p == '\n';
    return text.back() == '\n' ? n : n + 1;
}

ScanResult analyze_folder(const fs::path& dir) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<SecretPattern> patterns = compile_secret_table();
    const auto examiner = std::make_unique<Examiner>(patterns);
    // The git facts do not depend on the walk: ask git while the files are read.
    auto git_future = std::async(std::launch::async, [dir] { return collect_git_facts(dir); });

    // From here to langs_seen is the state that fold fills; nothing below may read it before
    // pipeline.finish() returns.
    std::uint64_t files = 0, bytes = 0, lines = 0, todo = 0, fixme = 0;
    std::vector<std::string> env_files, infra;
    Json secrets = Json::array();
    std::size_t secret_count = 0;
    std::vector<std::pair<std::uint64_t, std::string>> largest;
    std::vector<LangCount> langs(language_table().size());
    std::size_t langs_seen = 0;

    auto by_size_desc = [](const auto& a, const auto& b) { return a.first > b.first; };

    // Files are gathered in walk order in batches; their contents are examined in parallel and the
    // results folded in walk order, so every count and list is what a one-by-one pass would give.
    auto fold = [&](std::vector<FileWork>& batch) {
        for (FileWork& f : batch) {
            const std::string& lower = f.lower;
            // Matches ".env" and names such as ".env.local", but not ".envrc".
            if (lower == ".env" || lower.rfind(".env.", 0) == 0) env_files.push_back(f.rel);
            ++files;
            bytes += f.size;
            if (std::find(kInfraNames.begin(), kInfraNames.end(), lower) != kInfraNames.end() ||
                f.rel.rfind(".github/workflows/", 0) == 0 || ends_with(lower, ".service"))
                infra.push_back(f.rel);
            largest.emplace_back(f.size, f.rel);
            // Trimming only past 40 entries means one sort for about every 31 files, as the list
            // grows from 10 to 41 again. A dropped entry already has ten ahead of it, so it could
            // never reach the final ten. The stable sort keeps equal sizes in walk order.
            if (largest.size() > 40) {
                std::stable_sort(largest.begin(), largest.end(), by_size_desc);
                largest.resize(10);
            }
            if (f.lang < 0) continue;
            LangCount& lc = langs[std::size_t(f.lang)];
            if (!lc.seen) {
                lc.seen = true;
                lc.first_seen = langs_seen++;
            }
            lc.files += 1;
            lc.bytes += f.size;
            if (!f.read) continue;
            lc.lines += f.lines;
            lines += f.lines;
            todo += f.todo;
            fixme += f.fixme;
            // The cap is tested once per file, not per finding: with 49 entries, a file that
            // matches three kinds still adds all three and the list ends at 52.
            if (secret_count < kSecretCap && f.secret_eligible) {
                for (std::size_t i = 0; i < patterns.size(); ++i) {
                    if (f.secret_mask & (1u << i)) {
                        // Only the file and the kind: the matched text is never kept.
                        secrets.push_back(Json{{"file", f.rel}, {"kind", patterns[i].kind}});
                        ++secret_count;
                    }
                }
            }
        }
    };
    // Its callbacks refer to examiner, fold and the tallies, so it is declared after them and
    // destroyed before them, also when an exception leaves the function.
    OrderedPipeline<FileWork, Buffer> pipeline(
        [&examiner](FileWork& f, Buffer& buf) {
            try {
                (*examiner)(f, buf);
            } catch (...) {
                // Out of memory on one file: it counts as unreadable, the scan goes on.
                f.read = false;
            }
            // Lets go of the folder as soon as the file is examined instead of when its batch is
            // folded, so descriptors close early and the limit on live handles is reached less
            // often.
            f.dir.reset();
        },
        fold);
    std::vector<FileWork> batch;
    batch.reserve(kBatch);

    walk::Options opts;
    // fold looks for ".env" files and ".github/workflows/", which are hidden entries.
    opts.hidden = true;
    opts.git_global = false;
    opts.enter_dir = [](const walk::Entry& e) {
        std::string_view rel = e.rel;
        // For a top-level entry rfind gives npos, and npos + 1 wraps to 0, so the whole path is
        // taken as the name. The walk callback relies on the same wrap.
        return !skip_name(rel.substr(rel.rfind('/') + 1));
    };
    std::shared_ptr<const DirHandle> cur_dir;
    // Top-level files have an empty parent, so an empty start value would look like an unchanged
    // folder and leave them without a handle.
    std::string cur_parent = "\n";  // no folder's relative path
    walk::walk(dir, opts, [&](const walk::Entry& e) {
        if (!e.is_file) return true;
        std::string_view rel_raw = e.rel;
        std::size_t slash = rel_raw.rfind('/');
        std::string_view name_raw = rel_raw.substr(slash + 1);
        if (skip_name(name_raw)) return true;
        std::string_view parent = rel_raw.substr(0, slash == std::string_view::npos ? 0 : slash);
        // Files already queued keep the earlier handle alive through their own shared_ptr. Coming
        // back to a folder after one of its subfolders simply makes a new handle.
        if (parent != cur_parent) {
            cur_parent.assign(parent);
            // Cuts the name and the slash before it: "/a/src/x.c" has 10 bytes, less 3 and 1
            // leaves "/a/src". Only the scanned folder itself may be a link, hence parent.empty()
            // as `follow`.
            const std::string& full = e.path.native();
            cur_dir = std::make_shared<const DirHandle>(full.substr(0, full.size() - name_raw.size() - 1),
                                                        parent.empty());
        }
        FileWork f;
        f.path = e.path.native();
        f.dir = cur_dir;
        f.name.assign(name_raw);
        f.rel = lossy_utf8(rel_raw);
        std::replace(f.rel.begin(), f.rel.end(), '\\', '/');
        f.lower = ascii_lower(lossy_utf8(name_raw));
        // Only the part after the last dot counts: "a.d.ts" gives "ts", ".gitignore" gives
        // "gitignore", and a name without a dot has no language.
        std::size_t dot = f.lower.rfind('.');
        f.lang = dot == std::string::npos ? -1 : language_of(std::string_view(f.lower).substr(dot + 1));
        f.secret_eligible = !ends_with(f.lower, ".md") && f.rel.find(".lock") == std::string::npos;
        batch.push_back(std::move(f));
        if (batch.size() >= kBatch) {
            pipeline.submit(std::move(batch));
            // A moved-from vector has unspecified contents, so it is emptied explicitly before
            // reuse.
            batch.clear();
            batch.reserve(kBatch);
        }
        return true;
    });
    // Drops the walk's own reference, so the last folder's handle goes away with its last file.
    cur_dir.reset();
    if (!batch.empty()) pipeline.submit(std::move(batch));
    pipeline.finish();

    // Entries added since the last trim are still unsorted, and the list may hold up to 40.
    std::stable_sort(largest.begin(), largest.end(), by_size_desc);
    if (largest.size() > 10) largest.resize(10);
    Json largest_json = Json::array();
    for (auto& [size, path] : largest)
        largest_json.push_back(Json{{"bytes", size}, {"path", std::move(path)}});

    // Indices are sorted rather than the tallies, because the index is also what finds the name in
    // the language table.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < langs.size(); ++i)
        if (langs[i].seen) order.push_back(i);
    // Most lines first; equal counts keep the order in which the languages were met.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (langs[a].lines != langs[b].lines) return langs[a].lines > langs[b].lines;
        // Ranks are unique, so no two languages compare equal and the unstable std::sort still
        // gives one fixed order.
        return langs[a].first_seen < langs[b].first_seen;
    });
    Json languages = Json::array();
    for (std::size_t i : order) {
        const auto& lc = langs[i];
        languages.push_back(Json{{"bytes", lc.bytes},
                                 {"files", lc.files},
                                 {"lines", lc.lines},
                                 {"name", std::string(language_table()[i].name)}});
    }

    std::vector<std::string> stacks;
    std::string platform = "unknown";
    if (auto info = detect_stack(dir)) {
        stacks = info->stacks;
        platform = info->platform;
    }

    // Waits for the git task and rethrows whatever it threw. build_warnings needs the facts, so
    // they move into the report only afterwards.
    Json git = git_future.get();
    Json warnings = build_warnings(dir, git, env_files, secret_count);
    std::string scanned_at = now_rfc3339();
    // Taken here, so the time covers the walk, git and the warnings but not the manifests and
    // readme read below.
    auto duration_ms = std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());

    Json manifests = read_manifests(dir);

    std::string readme;
    // The first candidate that can be read and is valid UTF-8 wins; a bad one is passed over for
    // the next, and with none the readme stays empty. Links are followed here, unlike in the walk.
    for (const char* candidate : {"README.md", "readme.md", "README", "README.txt"}) {
        Buffer buf;
        std::string_view content;
        if (read_regular_file((dir / candidate).c_str(), kMaxReadmeBytes, true, buf, content) &&
            valid_utf8(content)) {
            readme = truncate_output(content, kReadmeBytes);
            break;
        }
    }

    Json r = Json::object();
    r["durationMs"] = duration_ms;
    r["envFiles"] = env_files;
    r["fixme"] = fixme;
    r["git"] = std::move(git);
    r["infra"] = infra;
    r["languages"] = std::move(languages);
    r["largestFiles"] = std::move(largest_json);
    r["manifests"] = std::move(manifests);
    r["platform"] = platform;
    r["readme"] = readme;
    r["scannedAt"] = scanned_at;
    r["secrets"] = std::move(secrets);
    r["stacks"] = stacks;
    r["todo"] = todo;
    r["totals"] = Json{{"bytes", bytes}, {"files", files}, {"lines", lines}};
    r["warnings"] = std::move(warnings);
    // Runs on the complete report so that manifests, readme, git facts and file paths are all
    // covered; a field added to `r` must be set before this.
    return redact_json(r, patterns);
}

}  // namespace th::projects
