/*
 * Walks a folder tree depth first and hands the visitor each entry that the ignore rules let
 * through. The rules that apply from above the root are gathered first, and nothing is walked if
 * the repository ignores the root. Then walk_dir recurses: list_dir reads a folder and pushes its
 * ignore files on the stacks, check asks the rule sources in order of precedence, and walk_dir
 * pops what its folder pushed. The pushes and pops must balance on each way out, or one folder's
 * rules would leak into its siblings. Below all this lies a glob matcher, dowild, which works on
 * NUL-terminated bytes.
 */
#include "core/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

namespace th::walk {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------
// Glob matching with git's rules: "*" and "?" never match "/", "**" between slashes spans folders,
// "[...]" classes with ranges, "!"/"^" negation and [:name:] classes, "\" escapes one character.

enum Wm { WM_MATCH = 0, WM_NOMATCH = 1, WM_ABORT_ALL = -1, WM_ABORT_TO_STARSTAR = -2 };

// The backslash counts too: a byte comparison would take the escape sign for a character of the
// name.
bool is_glob_special(unsigned char c) {
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

// `known` tells a class name that does not exist from a byte that is merely outside the class.
// ASCII only, so the locale plays no part.
bool in_class(std::string_view cls, unsigned char c, bool& known) {
    known = true;
    // Vertical tab and form feed are not in it, unlike C's isspace.
    auto space = [](unsigned char x) { return x == ' ' || x == '\t' || x == '\n' || x == '\r'; };
    auto print = [](unsigned char x) { return x >= 0x20 && x < 0x7f; };
    auto lower = [](unsigned char x) { return x >= 'a' && x <= 'z'; };
    auto upper = [](unsigned char x) { return x >= 'A' && x <= 'Z'; };
    auto digit = [](unsigned char x) { return x >= '0' && x <= '9'; };
    if (cls == "alnum") return lower(c) || upper(c) || digit(c);
    if (cls == "alpha") return lower(c) || upper(c);
    if (cls == "blank") return c == ' ' || c == '\t';
    if (cls == "cntrl") return c < 0x20 || c == 0x7f;
    if (cls == "digit") return digit(c);
    if (cls == "graph") return print(c) && c != ' ';
    if (cls == "lower") return lower(c);
    if (cls == "print") return print(c);
    if (cls == "punct") return print(c) && c != ' ' && !lower(c) && !upper(c) && !digit(c);
    if (cls == "space") return space(c);
    if (cls == "upper") return upper(c);
    if (cls == "xdigit") return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    known = false;
    return false;
}

// p and text are NUL-terminated; `pattern` is the start of the (sub)pattern for the "**" rules.
int dowild(const unsigned char* p, const unsigned char* text, const unsigned char* pattern) {
    // The two abort results spare useless retries. WM_ABORT_ALL says that no later starting point
    // can help, mostly because the text ran out; WM_ABORT_TO_STARSTAR says that a single star was
    // stopped by a "/", so only an enclosing "**" may still try further on.
    unsigned char p_ch;
    for (; (p_ch = *p) != '\0'; text++, p++) {
        int matched, match_slash, negated;
        unsigned char t_ch, prev_ch;
        // Only a star can match nothing, so any other pattern byte left at the end of the text
        // fails.
        if ((t_ch = *text) == '\0' && p_ch != '*') return WM_ABORT_ALL;
        switch (p_ch) {
            case '\\':
                // The escaped byte is compared as it is. After a backslash at the very end this is
                // the NUL, which differs from any text byte here, so the match fails before p can
                // step past the end.
                p_ch = *++p;
                [[fallthrough]];
            default:
                if (t_ch != p_ch) return WM_NOMATCH;
                continue;
            case '?':
                if (t_ch == '/') return WM_NOMATCH;
                continue;
            case '*':
                if (*++p == '*') {
                    // The byte before the first star. It lies below `pattern` when the star opens
                    // the pattern, which counts like a "/" before it.
                    const unsigned char* prev_p = p - 2;
                    while (*++p == '*') {
                    }
                    if ((prev_p < pattern || *prev_p == '/') &&
                        (*p == '\0' || *p == '/' || (p[0] == '\\' && p[1] == '/'))) {
                        if (p[0] == '/' && dowild(p + 1, text, pattern) == WM_MATCH) return WM_MATCH;
                        match_slash = 1;
                    } else {
                        // Without slashes around it, as in "a**b", a double star is an ordinary
                        // star.
                        match_slash = 0;
                    }
                } else {
                    match_slash = 0;
                }
                if (*p == '\0') {
                    if (!match_slash && std::strchr(reinterpret_cast<const char*>(text), '/'))
                        return WM_NOMATCH;
                    return WM_MATCH;
                } else if (!match_slash && *p == '/') {
                    const char* slash = std::strchr(reinterpret_cast<const char*>(text), '/');
                    if (!slash) return WM_NOMATCH;
                    text = reinterpret_cast<const unsigned char*>(slash);
                    // Leaves the switch; the step of the for loop then moves both sides past the
                    // slash.
                    break;
                }
                // Tries the rest of the pattern at one text position after another. For "*.c" and
                // "a.b.c" the rest ".c" fails at ".b.c" and matches at ".c".
                while (true) {
                    if (t_ch == '\0') break;
                    if (!is_glob_special(*p)) {
                        // When a plain byte follows the star, only positions holding that byte can
                        // match, so the others are skipped without a recursive call.
                        p_ch = *p;
                        while ((t_ch = *text) != '\0' && (match_slash || t_ch != '/')) {
                            if (t_ch == p_ch) break;
                            text++;
                        }
                        // The byte is not there. A single star may have been stopped by a slash,
                        // which an outer "**" could still cross.
                        if (t_ch != p_ch) return match_slash ? WM_ABORT_ALL : WM_ABORT_TO_STARSTAR;
                    }
                    if ((matched = dowild(p, text, pattern)) != WM_NOMATCH) {
                        // A match or a full abort goes straight up. Only "**" ignores the slash
                        // abort and tries the next position.
                        if (!match_slash || matched != WM_ABORT_TO_STARSTAR) return matched;
                    } else if (!match_slash && t_ch == '/') {
                        // A single star cannot take in this slash.
                        return WM_ABORT_TO_STARSTAR;
                    }
                    t_ch = *++text;
                }
                return WM_ABORT_ALL;
            case '[':
                p_ch = *++p;
                // "^" is treated as another spelling of "!".
                if (p_ch == '^') p_ch = '!';
                negated = p_ch == '!' ? 1 : 0;
                if (negated) p_ch = *++p;
                // Zero means that there is no byte a range could start from.
                prev_ch = 0;
                matched = 0;
                // The body runs before the first test for "]", so a "]" right after the opening is
                // a member: "[]a]" matches "]" or "a".
                do {
                    // The pattern ended inside the class.
                    if (!p_ch) return WM_ABORT_ALL;
                    if (p_ch == '\\') {
                        p_ch = *++p;
                        if (!p_ch) return WM_ABORT_ALL;
                        if (t_ch == p_ch) matched = 1;
                    } else if (p_ch == '-' && prev_ch && p[1] && p[1] != ']') {
                        // A range from prev_ch to the next byte. A "-" that comes first or last in
                        // the class does not get here and stands for itself.
                        p_ch = *++p;
                        if (p_ch == '\\') {
                            p_ch = *++p;
                            if (!p_ch) return WM_ABORT_ALL;
                        }
                        if (t_ch <= p_ch && t_ch >= prev_ch) matched = 1;
                        // The loop condition copies this to prev_ch, so the end of a range cannot
                        // start another: "a-c-e" is the range a to c, then "-" and "e".
                        p_ch = 0;
                    } else if (p_ch == '[' && p[1] == ':') {
                        const unsigned char* s;
                        // Moves past "[:" and on to the next "]"; `s` stays at the start of the
                        // name.
                        for (s = p += 2; (p_ch = *p) && p_ch != ']'; p++) {
                        }
                        if (!p_ch) return WM_ABORT_ALL;
                        // Length of the name without its closing colon: in "[:digit:]" p - s is 6,
                        // so i is 5. For "[:]" it is -1.
                        long i = long(p - s) - 1;
                        if (i < 0 || p[-1] != ':') {
                            // No ":]": an ordinary "[" in the set.
                            p = s - 2;
                            p_ch = '[';
                            if (t_ch == p_ch) matched = 1;
                            // In a do-while this jumps to the condition, which records "[" as
                            // prev_ch and moves on to the ":" after it.
                            continue;
                        }
                        bool known = false;
                        if (in_class(std::string_view(reinterpret_cast<const char*>(s), std::size_t(i)), t_ch,
                                     known))
                            matched = 1;
                        // An unknown class name fails the whole match, even if an earlier member
                        // already fitted.
                        if (!known) return WM_ABORT_ALL;
                        p_ch = 0;
                    } else if (t_ch == p_ch) {
                        matched = 1;
                    }
                } while (prev_ch = p_ch, (p_ch = *++p) != ']');
                // A class never matches "/", not even a negated one such as "[!a]".
                if (matched == negated || t_ch == '/') return WM_NOMATCH;
                continue;
        }
    }
    // The pattern is used up, so text left over means no match.
    return *text ? WM_NOMATCH : WM_MATCH;
}

// The part from `from` on is passed as its own pattern start, so a "**" standing there is judged
// as one that opens a pattern. Both abort results count as no match.
bool wildmatch(const std::string& pat, std::size_t from, const char* text) {
    auto p = reinterpret_cast<const unsigned char*>(pat.c_str()) + from;
    return dowild(p, reinterpret_cast<const unsigned char*>(text), p) == WM_MATCH;
}

// ---------------------------------------------------------------------------------------------
// One line of an ignore file.

struct Rule {
    // A leading "/" stays in; rule_matches steps over it.
    std::string pat;          // without "!" and the trailing "/"
    std::size_t literal = 0;  // length of the leading part without glob characters
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" in the pattern: matched against the entry's name
    // Shortcuts for basename rules that need no matcher: "Makefile" is Literal and "*.o" is
    // Suffix. Anchored rules stay Glob.
    enum Kind { Glob, Literal, Suffix } kind = Glob;
};

std::size_t simple_length(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !is_glob_special(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// Spaces at the end go unless escaped with a backslash.
void trim_trailing_spaces(std::string& s) {
    // Start of the current run of spaces, or npos when the last character was something else.
    std::size_t last_space = std::string::npos;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ' ') {
            if (last_space == std::string::npos) last_space = i;
        } else if (c == '\\') {
            // The escaped character is stepped over and ends the run: of two spaces after a
            // backslash, the first stays and the second goes.
            ++i;
            if (i >= s.size()) return;
            last_space = std::string::npos;
        } else {
            last_space = std::string::npos;
        }
    }
    if (last_space != std::string::npos) s.resize(last_space);
}

// Gives nothing for a blank line or a comment. A first "#" or "!" written with a backslash before
// it fails both tests below and is left to the matcher as an escaped character.
std::optional<Rule> parse_rule(std::string line) {
    trim_trailing_spaces(line);
    if (line.empty() || line[0] == '#') return std::nullopt;
    Rule r;
    std::string_view p = line;
    if (p[0] == '!') {
        r.negated = true;
        p.remove_prefix(1);
    }
    if (!p.empty() && p.back() == '/') {
        r.dir_only = true;
        // Removed before the search for "/" below, so "build/" still counts as a pattern without a
        // slash.
        p.remove_suffix(1);
    }
    // "build" matches at any depth below the rule's folder, while "/build" and "a/b" match only
    // from that folder on.
    r.basename_only = p.find('/') == std::string_view::npos;
    r.pat.assign(p);
    r.literal = std::min(simple_length(r.pat), r.pat.size());
    if (r.basename_only) {
        if (r.literal == r.pat.size())
            r.kind = Rule::Literal;
        else if (!r.pat.empty() && r.pat[0] == '*' &&
                 simple_length(std::string_view(r.pat).substr(1)) == r.pat.size() - 1)
            r.kind = Rule::Suffix;
    }
    return r;
}

std::vector<Rule> parse_rules(std::string_view text) {
    std::vector<Rule> rules;
    // A byte order mark would otherwise become part of the first rule.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Files written on Windows end their lines with "\r\n"; git drops the "\r" with the line feed.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // File order is kept, because the last rule that matches decides; the readers of this list
        // go through it backwards.
        if (auto r = parse_rule(std::string(line))) rules.push_back(std::move(*r));
    }
    return rules;
}

// `path` is relative to the rule's base folder; `name` is its last component.
bool rule_matches(const Rule& r, const std::string& path, std::string_view name, bool is_dir) {
    if (r.dir_only && !is_dir) return false;
    if (r.basename_only) {
        switch (r.kind) {
            case Rule::Literal:
                // An empty pattern, left by a line that is just "/" or "!", is Literal too and
                // equals no entry's name.
                return name == r.pat;
            case Rule::Suffix:
                // For "*.o" the last two bytes of the name are compared with ".o". The star may
                // stand for nothing, so the name ".o" matches as well.
                return name.size() >= r.pat.size() - 1 &&
                       name.compare(name.size() - (r.pat.size() - 1), std::string_view::npos,
                                    std::string_view(r.pat).substr(1)) == 0;
            case Rule::Glob:
                return wildmatch(r.pat, 0, name.data());  // name ends the NUL-terminated path
        }
    }
    // Anchored: a leading "/" only marks the anchor.
    std::size_t from = r.pat[0] == '/' ? 1 : 0;
    std::size_t prefix = r.literal > from ? r.literal - from : 0;
    if (prefix) {
        if (path.compare(0, prefix, r.pat, from, prefix) != 0) return false;
        // The whole pattern was literal and the path ends with it. A longer path such as "a/b/c"
        // for "a/b" does not match; it is left out because the walk never enters an ignored "a/b".
        if (r.pat.size() - from == prefix && path.size() == prefix) return true;
    }
    return wildmatch(r.pat, from + prefix, path.c_str() + std::min(prefix, path.size()));
}

// Keep is more than None: it ends the search, so a "!" rule in a nearer file beats an ignoring
// rule in a farther one.
enum class Verdict { None, Ignore, Keep };

// The rules of one ignore file and the folder they are relative to. `strip` characters are taken off
// the front of an entry's root-relative path and `prepend` is put before it, which serves both files
// at or below the walk root and files in folders above it.
struct Source {
    std::vector<Rule> rules;
    // For a file in "src" this is 4, so the entry "src/a.c" is matched as "a.c".
    std::size_t strip = 0;
    // For a file one folder above the root "app" this is "app/", so the entry "a.c" is matched as
    // "app/a.c".
    std::string prepend;
    int depth = 0;  // walk depth of the folder that holds it (negative above the root)
    std::filesystem::path dir;  // the folder that holds it, for files above the root

    // `scratch` is a buffer lent by the caller, so that building the path need not allocate for
    // each entry. `rel` must not be that same buffer.
    Verdict check(const std::string& rel, std::string_view name, bool is_dir, std::string& scratch) const {
        const std::string* path = &rel;
        if (strip || !prepend.empty()) {
            scratch.assign(prepend);
            scratch.append(rel, std::min(strip, rel.size()));
            path = &scratch;
        }
        // From the last rule back, so the first hit is the one that decides.
        for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
            if (rule_matches(*it, *path, name, is_dir)) return it->negated ? Verdict::Keep : Verdict::Ignore;
        }
        return Verdict::None;
    }
};

// Reads a regular file of less than 64 MiB. False means that it could not be opened or is of
// another kind or too large; an empty file is a success.
bool read_small_file(int dirfd, const char* name, std::string& out) {
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO of this name
    // from blocking the open. The type is then checked on the open descriptor, so it belongs to
    // the very file that is read.
    int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (64 << 20);
    if (ok) {
        out.resize(std::size_t(st.st_size));
        std::size_t got = 0;
        while (got < out.size()) {
            ssize_t n = ::read(fd, out.data() + got, out.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += std::size_t(n);
        }
        // The file may have shrunk since its size was taken; the unread zero bytes are cut off.
        out.resize(got);
    }
    ::close(fd);
    return ok;
}

bool read_file_at(const fs::path& p, std::string& out) {
    return read_small_file(AT_FDCWD, p.c_str(), out);
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

// core.excludesFile from the usual git configuration files (last one wins); no include directives.
std::optional<std::string> config_excludes_file(const std::vector<fs::path>& files) {
    // Stays empty when no file sets the key, which differs from a key set to an empty value.
    std::optional<std::string> value;
    for (const auto& f : files) {
        std::string text;
        if (!read_file_at(f, text)) continue;
        // Starts afresh for each file, so a section never runs on into the next one.
        std::string section;
        std::string_view rest = text;
        while (!rest.empty()) {
            std::size_t nl = rest.find('\n');
            std::string line = trim(rest.substr(0, nl));
            rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            if (line[0] == '[') {
                std::size_t end = line.find(']');
                // For "[core]" `end` is 5 and the four characters after "[" are taken. A header
                // with a quoted subsection keeps it in the name and so does not equal "core".
                section =
                    lower(trim(std::string_view(line).substr(1, end == std::string::npos ? 0 : end - 1)));
                // A setting may follow the header on the same line, as in "[core] excludesFile =
                // x".
                line = end == std::string::npos ? "" : trim(std::string_view(line).substr(end + 1));
                if (line.empty()) continue;
            }
            if (section != "core") continue;
            std::size_t eq = line.find('=');
            if (eq == std::string::npos ||
                lower(trim(std::string_view(line).substr(0, eq))) != "excludesfile")
                continue;
            std::string v = trim(std::string_view(line).substr(eq + 1));
            // The size test keeps a lone quote from being taken for both ends.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            value = v;
        }
    }
    return value;
}

std::optional<fs::path> global_excludes_path(const std::optional<fs::path>& git_dir) {
    const char* home = std::getenv("HOME");
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::optional<fs::path> xdg_git;
    if (xdg && *xdg)
        xdg_git = fs::path(xdg) / "git";
    else if (home && *home)
        xdg_git = fs::path(home) / ".config" / "git";
    // From the most general file to the most specific, the repository's own config last, because
    // the last value found wins.
    std::vector<fs::path> files{"/etc/gitconfig"};
    if (xdg_git) files.push_back(*xdg_git / "config");
    if (home && *home) files.push_back(fs::path(home) / ".gitconfig");
    if (git_dir) files.push_back(*git_dir / "config");
    if (auto v = config_excludes_file(files)) {
        // Set but empty means no global file at all, so the default below is not used either.
        if (v->empty()) return std::nullopt;
        // Only the form "~/" is expanded; the rest of the path is appended to HOME.
        if (v->rfind("~/", 0) == 0 && home) return fs::path(home) / v->substr(2);
        return fs::path(*v);
    }
    // The default place when no configuration names a file.
    if (xdg_git) return *xdg_git / "ignore";
    return std::nullopt;
}

// The git folder of a work tree whose top is `top` (".git" is a folder, or a file "gitdir: <path>"),
// and the common folder that holds info/exclude for linked work trees.
std::optional<fs::path> git_common_dir(const fs::path& top) {
    fs::path dotgit = top / ".git";
    struct stat st;
    // Follows links, so a ".git" that links to a folder counts as that folder.
    if (::stat(dotgit.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode)) return dotgit;
    std::string text;
    if (!read_file_at(dotgit, text) || text.rfind("gitdir:", 0) != 0) return std::nullopt;
    // Takes off the 7 characters of "gitdir:" and the blank and line end around the path.
    fs::path gd = trim(std::string_view(text).substr(7));
    if (gd.is_relative()) gd = top / gd;
    std::string common;
    // Linked work trees have this file; its path is relative to the git folder, so "../.." in
    // ".git/worktrees/x" leads back to ".git". Without the file the git folder is itself the
    // common one.
    if (read_file_at(gd / "commondir", common)) {
        fs::path c = trim(common);
        return c.is_relative() ? gd / c : c;
    }
    return gd;
}

// True for a link whose target is gone as well.
bool exists_nofollow(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

struct DirItem {
    std::string name;
    unsigned char type;  // DT_* value, resolved (never DT_UNKNOWN unless the entry vanished)
};

// One walk over one root. The rule stacks are filled outermost first and searched from the back,
// so the nearest folder's file is asked first.
class Walker {
  public:
    Walker(const fs::path& root, const Options& o, const std::function<bool(const Entry&)>& visit,
           const std::function<void(const fs::path&, const std::string&)>& on_error)
        : opts_(o), visit_(visit), on_error_(on_error) {
        // Cleaned as text only: links in the path are not resolved. Trailing slashes go, since
        // child paths are made by adding "/" and a name; a root of "/" itself is kept.
        root_ = root.lexically_normal();
        root_str_ = root_.string();
        while (root_str_.size() > 1 && root_str_.back() == '/') root_str_.pop_back();
        root_ = root_str_;
        for (const auto& g : opts_.overrides) {
            if (auto r = parse_rule(g)) {
                // A plain glob keeps (whitelist), a "!" glob drops: the reverse of an ignore file.
                r->negated = !r->negated;
                // After the flip a negated rule is a plain glob, which Source::check answers with
                // Keep.
                if (r->negated) has_whitelist_ = true;
                overrides_.rules.push_back(std::move(*r));
            }
        }
    }

    void run() {
        setup_parents();
        // Inside a folder git ignores, git sees nothing: nothing below it can be taken back in.
        if (root_ignored_) return;
        std::set<std::pair<dev_t, ino_t>> ancestors;
        // The root is depth 0 and is not shown to the visitor; its entries have depth 1.
        walk_dir(root_str_, std::string(), 0, in_repo_, ancestors);
    }

  private:
    // Ignore files of the folders above the root: .ignore files up to the file-system root, git rules
    // from the work tree's top down to the root's parent, plus info/exclude and the global file.
    void setup_parents() {
        std::error_code ec;
        // A relative root shows no folders above it, so the upward search needs the absolute path.
        fs::path abs = root_.is_absolute() ? root_ : fs::absolute(root_, ec);
        std::vector<fs::path> chain;  // root's ancestors, nearest first
        for (fs::path p = abs.parent_path(); !p.empty(); p = p.parent_path()) {
            chain.push_back(p);
            // The parent of the file-system root is that root again, so the loop has to stop here.
            if (p == p.root_path()) break;
        }
        std::optional<fs::path> top;
        // The nearest ".git" wins, and the root's own comes first: then no .gitignore above the
        // root applies.
        if (exists_nofollow(abs / ".git")) {
            top = abs;
        } else {
            for (const auto& p : chain) {
                if (exists_nofollow(p / ".git")) {
                    top = p;
                    break;
                }
            }
        }
        // With require_git off, .gitignore files count even where there is no repository.
        in_repo_ = top.has_value() || !opts_.require_git;
        auto add_parent = [&](std::vector<Source>& into, const fs::path& dir, const char* file, int up) {
            std::string text;
            if (!read_file_at(dir / file, text)) return;
            Source s;
            s.rules = parse_rules(text);
            if (s.rules.empty()) return;
            std::string rel = abs.lexically_relative(dir).generic_string();
            // For the root "/w/app/src" and a file in "/w" this is "app/src/", which turns entry
            // paths into paths relative to that file's folder.
            s.prepend = rel + "/";
            s.depth = -up;
            s.dir = dir;
            into.push_back(std::move(s));
        };
        // Farthest first, so the stacks read outermost to innermost like the ones built while walking.
        for (std::size_t i = chain.size(); i-- > 0;) {
            int up = int(i) + 1;
            if (opts_.dot_ignore) add_parent(dot_, chain[i], ".ignore", up);
            if (opts_.git_ignore && in_repo_ && top) {
                // Only folders inside the work tree.
                std::string t = top->string(), c = chain[i].string();
                // Both paths lie on the line from the file-system root to the walk root, so
                // comparing text is enough: a sibling that merely begins with the same letters
                // cannot turn up.
                if (c.size() >= t.size() && c.compare(0, t.size(), t) == 0)
                    add_parent(git_, chain[i], ".gitignore", up);
            }
        }
        std::optional<fs::path> gdir = top ? git_common_dir(*top) : std::nullopt;
        // These two files are relative to the top of the work tree, so without one they are not
        // read, even when in_repo_ comes from the options alone.
        if (in_repo_ && top) {
            auto base_of_top = [&](Source& s) {
                std::string rel = abs.lexically_relative(*top).generic_string();
                // A root that is the top itself gives ".", and its entry paths already fit.
                if (rel != "." && !rel.empty()) s.prepend = rel + "/";
            };
            if (opts_.git_exclude && gdir) {
                std::string text;
                if (read_file_at(*gdir / "info" / "exclude", text)) {
                    exclude_.rules = parse_rules(text);
                    base_of_top(exclude_);
                }
            }
            if (opts_.git_global) {
                if (auto g = global_excludes_path(gdir)) {
                    std::string text;
                    if (read_file_at(*g, text)) {
                        global_.rules = parse_rules(text);
                        base_of_top(global_);
                    }
                }
            }
        }
        // Comes last, because it asks the rule lists filled above.
        if (in_repo_ && top) root_ignored_ = ignored_by_repository(abs, *top);
    }

    // Whether git ignores the root or a folder between the work tree's top and it.
    bool ignored_by_repository(const fs::path& abs, const fs::path& top) {
        std::vector<fs::path> folders;  // top's child first, the root last
        // Climbs from the root to just below the top; the list is empty when the root is the top.
        for (fs::path p = abs; p != top && p.has_relative_path(); p = p.parent_path()) folders.push_back(p);
        // From the top down, because an ignored folder settles the matter for all that lies in it.
        std::reverse(folders.begin(), folders.end());
        auto verdict = [](const std::vector<Rule>& rules, const std::string& path, std::string_view name) {
            for (auto it = rules.rbegin(); it != rules.rend(); ++it)
                if (rule_matches(*it, path, name, true)) return it->negated ? Verdict::Keep : Verdict::Ignore;
            return Verdict::None;
        };
        for (const auto& f : folders) {
            const std::string name = f.filename().string();
            Verdict v = Verdict::None;
            // The nearest .gitignore comes first, and the search ends with the first verdict.
            for (auto it = git_.rbegin(); it != git_.rend() && v == Verdict::None; ++it) {
                if (it->dir.empty()) continue;
                fs::path rel = f.lexically_relative(it->dir);
                // A rule file that lies deeper than this folder gives a path starting with ".."
                // and is passed over.
                if (rel.empty() || *rel.begin() == "..") continue;
                v = verdict(it->rules, rel.generic_string(), name);
            }
            const std::string from_top = f.lexically_relative(top).generic_string();
            if (v == Verdict::None && !exclude_.rules.empty()) v = verdict(exclude_.rules, from_top, name);
            if (v == Verdict::None && !global_.rules.empty()) v = verdict(global_.rules, from_top, name);
            // Keep or None only lets the search go on to the next folder down, which may still be
            // ignored.
            if (v == Verdict::Ignore) return true;
        }
        return false;
    }

    // Precedence, highest first: overrides, .ignore files, .gitignore files, info/exclude of
    // nested repositories, the root repository's info/exclude, the global file. Any .ignore
    // verdict beats every .gitignore, whichever of them is nearer.
    Verdict check(const std::string& rel, std::string_view name, bool is_dir) {
        if (!overrides_.rules.empty()) {
            Verdict v = overrides_.check(rel, name, is_dir, scratch_);
            if (v != Verdict::None) return v;
            // Once a plain glob is given, files that match none are dropped: with "*.rs", "a.txt"
            // goes. Folders pass on to the other rules, since matching files may lie inside them.
            if (has_whitelist_ && !is_dir) return Verdict::Ignore;
        }
        for (auto it = dot_.rbegin(); it != dot_.rend(); ++it) {
            Verdict v = it->check(rel, name, is_dir, scratch_);
            if (v != Verdict::None) return v;
        }
        for (auto it = git_.rbegin(); it != git_.rend(); ++it) {
            Verdict v = it->check(rel, name, is_dir, scratch_);
            if (v != Verdict::None) return v;
        }
        for (auto it = nested_exclude_.rbegin(); it != nested_exclude_.rend(); ++it) {
            Verdict v = it->check(rel, name, is_dir, scratch_);
            if (v != Verdict::None) return v;
        }
        if (!exclude_.rules.empty()) {
            Verdict v = exclude_.check(rel, name, is_dir, scratch_);
            if (v != Verdict::None) return v;
        }
        if (!global_.rules.empty()) return global_.check(rel, name, is_dir, scratch_);
        return Verdict::None;
    }

    void error(const std::string& path, int err) {
        if (on_error_) on_error_(fs::path(path), std::strerror(err));
    }

    // Lists a folder, resolves unknown entry types and loads its ignore files; the folder's handle is
    // closed before its children are walked, so deep trees never run out of descriptors.
    bool list_dir(const std::string& path, const std::string& rel, int depth, bool& in_repo,
                  std::vector<DirItem>& items, std::pair<dev_t, ino_t>& id, std::size_t& pushed_dot,
                  std::size_t& pushed_git) {
        // The root may be given through a link; links below it are never followed.
        int fd = ::open(path.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0));
        if (fd < 0) {
            error(path, errno);
            return false;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            // errno is passed on before the close, which could change it.
            error(path, errno);
            ::close(fd);
            return false;
        }
        // Device and inode name the folder whatever path led to it; walk_dir uses them to detect
        // loops.
        id = {st.st_dev, st.st_ino};
        // From here on the stream owns fd and closedir closes it; until then fd still serves
        // fstatat and the loading of the ignore files.
        DIR* d = ::fdopendir(fd);
        if (!d) {
            error(path, errno);
            ::close(fd);
            return false;
        }
        bool has_gitignore = false, has_ignore = false, has_git = false;
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // has to be zero before each call.
        errno = 0;
        while (struct dirent* e = ::readdir(d)) {
            const char* n = e->d_name;
            if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
            unsigned char type = e->d_type;
            // Some file systems do not report a type with the entry, so it is looked up without
            // following links.
            if (type == DT_UNKNOWN) {
                struct stat es;
                // DT_FIFO stands here for all remaining kinds: the visitor sees them as neither
                // file, folder nor link.
                if (::fstatat(fd, n, &es, AT_SYMLINK_NOFOLLOW) == 0) {
                    type = S_ISDIR(es.st_mode)   ? DT_DIR
                           : S_ISREG(es.st_mode) ? DT_REG
                           : S_ISLNK(es.st_mode) ? DT_LNK
                                                 : DT_FIFO;
                }
            }
            if (n[0] == '.') {
                if (std::strcmp(n, ".gitignore") == 0)
                    has_gitignore = true;
                else if (std::strcmp(n, ".ignore") == 0)
                    has_ignore = true;
                else if (std::strcmp(n, ".git") == 0)
                    has_git = true;
            }
            items.push_back({n, type});
            errno = 0;
        }
        // The entries read before the error are still used.
        if (errno != 0) error(path, errno);
        // Remembered now, because the next line may clear has_git.
        const bool holds_repo = has_git;
        if (has_git && !opts_.require_git) has_git = false;
        // Set before the ignore files are loaded, so the .gitignore next to this ".git" counts. It
        // changes walk_dir's own copy, which goes down to the subfolders but not to siblings.
        if (has_git) in_repo = true;
        auto load = [&](std::vector<Source>& into, const char* name) {
            std::string text;
            if (!read_small_file(fd, name, text)) return;
            Source s;
            s.rules = parse_rules(text);
            if (s.rules.empty()) return;
            // The folder's path and its slash: 8 for "src/lib". Entries of the root need no cut.
            s.strip = rel.empty() ? 0 : rel.size() + 1;
            s.depth = depth;
            into.push_back(std::move(s));
        };
        // The stacks are measured, since load pushes nothing for a file that is unreadable or
        // holds no rules.
        std::size_t dot_before = dot_.size(), git_before = git_.size();
        if (has_ignore && opts_.dot_ignore) load(dot_, ".ignore");
        if (has_gitignore && opts_.git_ignore && in_repo) load(git_, ".gitignore");
        pushed_dot = dot_.size() - dot_before;
        pushed_git = git_.size() - git_before;
        ::closedir(d);
        // A repository met below the root brings its own info/exclude (the root's was read up front).
        if (holds_repo && depth > 0 && opts_.git_exclude) {
            if (auto gdir = git_common_dir(fs::path(path))) {
                std::string text;
                if (read_file_at(*gdir / "info" / "exclude", text)) {
                    Source s;
                    s.rules = parse_rules(text);
                    // `rel` is never empty here, as depth is above 0.
                    s.strip = rel.size() + 1;
                    s.depth = depth;
                    if (!s.rules.empty()) nested_exclude_.push_back(std::move(s));
                }
            }
        }
        return true;
    }

    // Returns false when the visitor asked to stop.
    bool walk_dir(const std::string& path, const std::string& rel, int depth, bool in_repo,
                  std::set<std::pair<dev_t, ino_t>>& ancestors) {
        std::vector<DirItem> items;
        std::pair<dev_t, ino_t> id{};
        std::size_t pushed_dot = 0, pushed_git = 0;
        const std::size_t excl_before = nested_exclude_.size();
        // A folder that cannot be listed is reported and skipped, and the walk goes on. list_dir
        // fails only before it pushes any rules, so there is nothing to pop.
        if (!list_dir(path, rel, depth, in_repo, items, id, pushed_dot, pushed_git)) return true;
        // A folder that is its own ancestor (a bind mount loop) is not walked again.
        if (!ancestors.insert(id).second) {
            // The folder's rules were already pushed and have to come off on this way out too.
            dot_.resize(dot_.size() - pushed_dot);
            git_.resize(git_.size() - pushed_git);
            nested_exclude_.resize(excl_before);
            return true;
        }
        bool go_on = true;
        // Takes effect only at the root, when max_depth allows no entries at all; deeper folders
        // are held back by the test before the recursive call.
        if (opts_.max_depth && depth + 1 > *opts_.max_depth) items.clear();
        Entry e;
        for (auto& item : items) {
            // Tested before any rule, so an override glob cannot bring back a hidden entry.
            if (!opts_.hidden && item.name[0] == '.') continue;
            // A link to a folder has type DT_LNK: it is reported to the visitor but not entered.
            bool is_dir = item.type == DT_DIR;
            std::string child_rel = rel.empty() ? item.name : rel + "/" + item.name;
            // An ignored folder is not entered either, so a "!" rule cannot bring back anything
            // inside it.
            if (check(child_rel, item.name, is_dir) == Verdict::Ignore) continue;
            e.path = path + "/" + item.name;
            e.depth = depth + 1;
            e.is_dir = is_dir;
            e.is_file = item.type == DT_REG;
            e.is_symlink = item.type == DT_LNK;
            e.rel = std::move(child_rel);
            if (!visit_(e)) {
                // Leaves the loop instead of returning, so the clean-up below still runs while the
                // stop travels up.
                go_on = false;
                break;
            }
            // The visitor has already seen the folder; enter_dir decides only about its contents.
            if (is_dir && (!opts_.max_depth || e.depth < *opts_.max_depth) &&
                (!opts_.enter_dir || opts_.enter_dir(e))) {
                std::string child_path = e.path.native();
                std::string r = std::move(e.rel);
                if (!walk_dir(child_path, r, depth + 1, in_repo, ancestors)) {
                    go_on = false;
                    break;
                }
            }
        }
        // Only folders on the current path stay in the set, so the same folder may be walked again
        // when reached by another branch.
        ancestors.erase(id);
        dot_.resize(dot_.size() - pushed_dot);
        git_.resize(git_.size() - pushed_git);
        nested_exclude_.resize(excl_before);
        return go_on;
    }

    // References to walk's arguments, so a Walker must not outlive that call.
    const Options& opts_;
    const std::function<bool(const Entry&)>& visit_;
    const std::function<void(const fs::path&, const std::string&)>& on_error_;
    fs::path root_;
    std::string root_str_;
    bool in_repo_ = false;
    bool root_ignored_ = false;
    bool has_whitelist_ = false;
    Source overrides_;
    // One Source for each ignore file in force, from the folders above the root down to the
    // current one.
    std::vector<Source> dot_, git_;
    std::vector<Source> nested_exclude_;  // info/exclude of repositories below the root, outermost first
    // Filled once by setup_parents and left unchanged during the walk, so these need no stack.
    Source exclude_, global_;
    // Shared by all Source::check calls; its content means nothing once such a call returns.
    std::string scratch_;
};

}  // namespace

// Tells why a glob is malformed, or gives nothing if it is well formed. The matcher itself would
// answer such a glob with a plain "no match".
std::optional<std::string> glob_error(std::string_view glob) {
    for (std::size_t i = 0; i < glob.size(); ++i) {
        char c = glob[i];
        if (c == '\\') {
            // A trailing backslash has nothing to escape; otherwise the escaped character is
            // stepped over, so "\[" opens no class.
            if (++i == glob.size()) return "dangling '\\'";
            continue;
        }
        if (c != '[') continue;
        // The matcher's class rules: "!" or "^" may open it, a "]" right after that is a member, and
        // a "[:" inside starts a named class when a ":]" closes it.
        std::size_t j = i + 1;
        if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
        if (j < glob.size() && glob[j] == ']') ++j;
        bool closed = false;
        for (; j < glob.size(); ++j) {
            if (glob[j] == '\\') {
                if (++j == glob.size()) break;
            } else if (glob[j] == '[' && j + 1 < glob.size() && glob[j + 1] == ':') {
                std::size_t end = glob.find(']', j + 2);
                if (end == std::string_view::npos) break;
                // The second test keeps the colon of "[:]" from serving as both opening and
                // closing; that "[" is then an ordinary member.
                if (glob[end - 1] == ':' && end - 1 > j + 1) {
                    bool known = false;
                    // Only `known` matters here, so the tested byte 'a' is arbitrary. In
                    // "[[:digit:]]" j is 1 and end is 9, which gives the five characters "digit".
                    in_class(glob.substr(j + 2, end - 1 - (j + 2)), 'a', known);
                    if (!known) return "invalid character class '" + std::string(glob.substr(j, end - j + 1)) + "'";
                    j = end;
                }
            } else if (glob[j] == ']') {
                closed = true;
                break;
            }
        }
        if (!closed) return "unclosed character class; missing ']'";
        // Goes on after the closing "]", so the members of the class are not read as pattern
        // signs.
        i = j;
    }
    return std::nullopt;
}

// Runs on the calling thread and returns when the tree is done or `visit` has returned false.
// `on_error` may be empty; errors are then passed over silently.
void walk(const fs::path& root, const Options& opts, const std::function<bool(const Entry&)>& visit,
          const std::function<void(const fs::path&, const std::string&)>& on_error) {
    Walker w(root, opts, visit, on_error);
    w.run();
}

}  // namespace th::walk
