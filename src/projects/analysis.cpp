#include "projects/analysis.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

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

constexpr std::uint64_t kMaxReadBytes = 2 * 1024 * 1024;
constexpr std::size_t kSecretCap = 50;
constexpr std::size_t kReadmeBytes = 1500;
// A README past this counts as unreadable: only its first 1500 bytes would be kept anyway.
constexpr std::uint64_t kMaxReadmeBytes = 64ull * 1024 * 1024;

struct Language {
    std::string_view name;
    std::initializer_list<std::string_view> exts;
};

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
    for (std::size_t i = 0; i < t.size(); ++i)
        for (auto e : t[i].exts)
            if (e == ext) return int(i);
    return -1;
}

constexpr std::array<std::string_view, 16> kInfraNames{
    "dockerfile", "docker-compose.yml", "docker-compose.yaml", "compose.yaml", "compose.yml", "nginx.conf",
    "procfile",   "ecosystem.config.js", "vercel.json",        "netlify.toml", ".gitlab-ci.yml", "jenkinsfile",
    "fly.toml",   "render.yaml",        "app.yaml",           "makefile",
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Strict UTF-8 check (no overlongs, no surrogates, nothing past U+10FFFF) with an ASCII fast path.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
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
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += n + 1;
    }
    return true;
}

// Reads a regular file of at most `cap` bytes whole; false when it is not one or cannot be read.
// Never blocks on a FIFO or device that took a file's place.
bool read_regular_file(const char* path, std::uint64_t cap, bool follow, std::string& out) {
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) <= cap;
    if (ok) {
        out.resize(std::size_t(st.st_size));
        std::size_t got = 0;
        while (got < out.size()) {
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                break;
            }
            if (n == 0) break;
            got += std::size_t(n);
        }
        out.resize(got);
    }
    ::close(fd);
    return ok;
}

std::uint64_t count_occurrences(std::string_view text, std::string_view needle) {
    std::uint64_t n = 0;
    for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}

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

struct LangCount {
    std::uint64_t files = 0, lines = 0, bytes = 0;
    bool seen = false;
    std::size_t first_seen = 0;
};

}  // namespace

std::optional<SecretPattern> compile_secret_pattern(std::string_view pattern, std::string_view kind,
                                                    std::string_view literal) {
    auto re = std::make_shared<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
    if (!re->ok()) return std::nullopt;
    return SecretPattern{std::move(re), std::string(kind), std::string(literal)};
}

std::uint64_t count_lines(std::string_view text) {
    if (text.empty()) return 0;
    auto n = std::uint64_t(std::count(text.begin(), text.end(), '\n'));
    return text.back() == '\n' ? n : n + 1;
}

ScanResult analyze_folder(const fs::path& dir) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<SecretPattern> patterns = compile_secret_table();

    std::uint64_t files = 0, bytes = 0, lines = 0, todo = 0, fixme = 0;
    std::vector<std::string> env_files, infra;
    Json secrets = Json::array();
    std::size_t secret_count = 0;
    std::vector<std::pair<std::uint64_t, std::string>> largest;
    std::vector<LangCount> langs(language_table().size());
    std::size_t langs_seen = 0;

    auto by_size_desc = [](const auto& a, const auto& b) { return a.first > b.first; };

    std::string text;
    walk::Options opts;
    opts.hidden = true;
    opts.git_global = false;
    opts.enter_dir = [](const walk::Entry& e) {
        std::string_view rel = e.rel;
        return !skip_name(rel.substr(rel.rfind('/') + 1));
    };
    walk::walk(dir, opts, [&](const walk::Entry& e) {
        if (!e.is_file) return true;
        std::string_view rel_raw = e.rel;
        std::string_view name_raw = rel_raw.substr(rel_raw.rfind('/') + 1);
        if (skip_name(name_raw)) return true;

        std::string rel = lossy_utf8(rel_raw);
        std::replace(rel.begin(), rel.end(), '\\', '/');
        struct stat st;
        std::uint64_t size = ::lstat(e.path.c_str(), &st) == 0 ? std::uint64_t(st.st_size) : 0;
        std::string name = lossy_utf8(name_raw);
        std::string lower = ascii_lower(name);

        if (lower == ".env" || lower.rfind(".env.", 0) == 0) env_files.push_back(rel);
        ++files;
        bytes += size;
        if (std::find(kInfraNames.begin(), kInfraNames.end(), lower) != kInfraNames.end() ||
            rel.rfind(".github/workflows/", 0) == 0 || ends_with(lower, ".service"))
            infra.push_back(rel);
        largest.emplace_back(size, rel);
        if (largest.size() > 40) {
            std::stable_sort(largest.begin(), largest.end(), by_size_desc);
            largest.resize(10);
        }

        std::size_t dot = lower.rfind('.');
        if (dot == std::string::npos) return true;
        int li = language_of(std::string_view(lower).substr(dot + 1));
        if (li < 0) return true;
        LangCount& lc = langs[std::size_t(li)];
        if (!lc.seen) {
            lc.seen = true;
            lc.first_seen = langs_seen++;
        }
        lc.files += 1;
        lc.bytes += size;
        if (size > kMaxReadBytes) return true;

        if (!read_regular_file(e.path.c_str(), kMaxReadBytes, false, text) || !valid_utf8(text)) return true;
        std::uint64_t n = count_lines(text);
        lc.lines += n;
        lines += n;
        todo += count_occurrences(text, "TODO");
        fixme += count_occurrences(text, "FIXME");

        if (secret_count < kSecretCap && !ends_with(lower, ".md") && rel.find(".lock") == std::string::npos &&
            !patterns.empty()) {
            for (const auto& p : patterns) {
                if (!p.literal.empty() && std::string_view(text).find(p.literal) == std::string_view::npos) continue;
                if (RE2::PartialMatch(text, *p.re)) {
                    // Only the file and the kind: the matched text is never kept.
                    secrets.push_back(Json{{"file", rel}, {"kind", p.kind}});
                    ++secret_count;
                }
            }
        }
        return true;
    });

    std::stable_sort(largest.begin(), largest.end(), by_size_desc);
    if (largest.size() > 10) largest.resize(10);
    Json largest_json = Json::array();
    for (auto& [size, path] : largest) largest_json.push_back(Json{{"bytes", size}, {"path", std::move(path)}});

    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < langs.size(); ++i)
        if (langs[i].seen) order.push_back(i);
    // Most lines first; equal counts keep the order in which the languages were met.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (langs[a].lines != langs[b].lines) return langs[a].lines > langs[b].lines;
        return langs[a].first_seen < langs[b].first_seen;
    });
    Json languages = Json::array();
    for (std::size_t i : order) {
        const auto& lc = langs[i];
        languages.push_back(Json{{"bytes", lc.bytes}, {"files", lc.files}, {"lines", lc.lines},
                                 {"name", std::string(language_table()[i].name)}});
    }

    std::vector<std::string> stacks;
    std::string platform = "unknown";
    if (auto info = detect_stack(dir)) {
        stacks = info->stacks;
        platform = info->platform;
    }

    Json git = collect_git_facts(dir);
    Json warnings = build_warnings(dir, git, env_files, secret_count);
    std::string scanned_at = now_rfc3339();
    auto duration_ms = std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());

    Json manifests = read_manifests(dir);

    std::string readme;
    for (const char* candidate : {"README.md", "readme.md", "README", "README.txt"}) {
        std::string content;
        if (read_regular_file((dir / candidate).c_str(), kMaxReadmeBytes, true, content) && valid_utf8(content)) {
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
    return r;
}

}  // namespace th::projects
