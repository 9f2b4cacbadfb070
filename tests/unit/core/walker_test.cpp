/*
 * Holds the directory walker to git's own answers: trees are built on disk, walked, and compared
 * with what git ls-files and git check-ignore say about the same folder. One test does this over
 * seeded random trees and ignore files; the others pin single rules with small hand-written trees.
 * run_walk gathers what the callbacks receive into plain lists, and git_like sets the options
 * under which the walk should agree with git. Walk order is not part of most checks, so both sides
 * are usually sorted first. GitEnv must be set up before the git commands and walks it is meant to
 * govern.
 */
#include "core/walker.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <cstdlib>
#include <random>
#include <map>
#include <set>
#include <sstream>

#include "../support/fixture_tree.hpp"
#include "../support/shell.hpp"

using namespace th;
using th::test::FixtureTree;
using th::test::quote;
using th::test::sh;
using th::test::sh_ok;
namespace fs = std::filesystem;

namespace {

struct Walked {
    std::vector<std::string> files;  // regular files and links, walk order
    std::vector<std::string> dirs;
    std::vector<std::string> errors;
};

// Options for comparing with git, which never lists the contents of .git. The filter looks at the
// last path component: for a top-level entry rfind gives npos, and npos + 1 wraps to 0, so the
// whole name is compared. A folder refused here is still reported, only not entered, so ".git" can
// turn up in dirs.
walk::Options git_like() {
    walk::Options o;
    o.git_global = true;
    o.enter_dir = [](const walk::Entry& e) { return e.rel.substr(e.rel.rfind('/') + 1) != ".git"; };
    return o;
}

Walked run_walk(const fs::path& root, walk::Options o = {}) {
    Walked w;
    walk::walk(
        root, o,
        [&](const walk::Entry& e) {
            // Whatever is not a folder lands in files, so a fifo is counted there as well as
            // links.
            if (e.is_dir)
                w.dirs.push_back(e.rel);
            else
                w.files.push_back(e.rel);
            // Returning true keeps the walk going; false would end it.
            return true;
        },
        [&](const fs::path& p, const std::string&) { w.errors.push_back(p.string()); });
    return w;
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Each NUL ends an item, so "a\0b\0" gives a and b, and empty output gives an empty list. Text
// after the last NUL would be dropped, which suits git's -z output because it ends every path with
// one.
std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Takes a copy, so the caller's list keeps its walk order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Environment under which git reads only the configuration the test wrote.
class GitEnv {
public:
    explicit GitEnv(const fs::path& dir) : home_(dir) {
        fs::create_directories(dir / "cfg" / "git");
        // The old values have to be saved before the setenv calls below overwrite them. The
        // environment belongs to the whole process, so git started as a child inherits it too.
        save("HOME");
        save("XDG_CONFIG_HOME");
        save("GIT_CONFIG_NOSYSTEM");
        ::setenv("HOME", dir.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    }
    ~GitEnv() {
        for (auto& [k, v] : saved_) {
            // A variable that was not set before is removed again, since an empty value is not the
            // same as none.
            if (v)
                ::setenv(k.c_str(), v->c_str(), 1);
            else
                ::unsetenv(k.c_str());
        }
    }
    // Git's default place for the user's ignore file when XDG_CONFIG_HOME points at cfg. The
    // constructor makes the folder but not the file, so there are no global rules until a test
    // writes some.
    fs::path global_ignore() const { return home_ / "cfg" / "git" / "ignore"; }

private:
    void save(const std::string& k) {
        const char* v = std::getenv(k.c_str());
        saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
    }
    fs::path home_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Random trees with random ignore files built from the pattern kinds git knows.
class TreeGen {
public:
    // One generator supplies every choice, so a seed reported by a failing run rebuilds the same
    // tree with the same build. Adding or moving a draw changes everything drawn after it.
    explicit TreeGen(unsigned seed) : rng_(seed) {}

    void build(const fs::path& root) {
        root_ = root;
        dir("", 0);
        // Half the trees also get repository-wide rules in the exclude file, which rank below the
        // .gitignore files.
        if (coin(0.5)) write(".git/info/exclude", ignore_text());
    }
    std::string ignore_text() {
        std::string s;
        int n = pick(1, 6);
        // One pattern in ten lacks its line feed. In the middle it fuses with the next one, so
        // "*.txt" and "/a" become "*.txt/a"; at the end it leaves a last line without a
        // terminator.
        for (int i = 0; i < n; ++i) s += pattern() + (coin(0.9) ? "\n" : "");
        return s;
    }
    std::vector<std::string> dirs_made;

private:
    // Both bounds are included: pick(1, 6) can return 1 and 6.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool coin(double p) { return std::bernoulli_distribution(p)(rng_); }
    template <class T>
    const T& one(const std::vector<T>& v) {
        // The list must not be empty. The result is a reference into v, which is fine for the
        // temporary lists in pattern() because the return statement copies the string before they
        // are destroyed.
        return v[std::size_t(pick(0, int(v.size()) - 1))];
    }

    // Several names hold characters that mean something in ignore files: a leading # or !,
    // brackets, ?, *, a backslash and a trailing space. They make escaped and unescaped patterns
    // give different results.
    const std::vector<std::string> files_{"a",   "b",     "c.txt",  "d.log", "e.c",   "foo",  "bar.txt",
                                          "x1",  "#h",    "!n",     "f[1]",  "q?",    "sp ace", "tr ",
                                          "a*b", ".hid",  ".env",   "Build", "9.txt", "deep.md", "b\\s"};
    // The names a, b and x1 are in both lists, so a file and a folder can compete for one path;
    // dir() has to cope with that.
    const std::vector<std::string> dirs_{"a", "b", "src", "build", "lib", "sub", "dir x", "[d]", ".cfg", "x1"};

    std::string name() { return coin(0.6) ? one(files_) : one(dirs_); }

    std::string pattern() {
        // Thirty-one equally likely values: a bare name takes three of them, and only 30 reaches
        // the default.
        switch (pick(0, 30)) {
            case 0: case 1: case 2: return name();
            case 3: return "*.txt";
            case 4: return "*.log";
            case 5: return "/" + name();
            case 6: return one(dirs_) + "/";
            case 7: return "!" + name();
            case 8: return "!*.txt";
            case 9: return "!" + one(dirs_) + "/";
            case 10: return "**/" + name();
            case 11: return one(dirs_) + "/**";
            case 12: return one(dirs_) + "/**/" + one(files_);
            // A ] straight after the opening bracket is an ordinary member, so "[]ab]*" matches
            // names starting with ], a or b.
            case 13: return one(std::vector<std::string>{"[abc]*", "[!a]*", "[^b]*", "[a-c].*", "[]ab]*"});
            case 14: return one(std::vector<std::string>{"[[:digit:]]*", "[[:alpha:]]1", "*[[:space:]]*", "[[:upper:]]*"});
            case 15: return one(std::vector<std::string>{"\\#h", "\\!n", "#h", "f\\[1\\]", "q\\?", "a\\*b", "b\\\\s"});
            // Git strips unescaped trailing spaces: "tr " becomes "tr" and misses the file named
            // with a space, while the escaped form matches it.
            case 16: return one(std::vector<std::string>{"tr\\ ", "tr ", "foo   ", "sp ace", "sp\\ ace"});
            case 17: return one(dirs_) + "/*.txt";
            case 18: return "*/" + one(files_);
            case 19: return "?.txt";
            case 20: return one(dirs_) + "/" + name();
            case 21: return "/" + one(dirs_) + "/" + one(dirs_) + "/";
            // These can ignore nearly everything, the ignore files themselves included.
            case 22: return one(std::vector<std::string>{"**", "*", "/*", "*/"});
            // Next to other characters "**" acts as a plain star and does not cross a slash.
            case 23: return one(dirs_) + "**/" + one(files_);
            case 24: return "!" + one(dirs_) + "/" + one(files_);
            case 25: return "!**/" + one(files_);
            case 26: return "";
            case 27: return "# " + name();
            case 28: return "**/" + one(dirs_) + "/**";
            case 29:
                // Mostly malformed or borderline patterns: unclosed brackets, a reversed range, an
                // unknown class, a lone backslash. No result is written down for them; whatever
                // git does is the expected answer.
                return one(std::vector<std::string>{"[!]]*", "a[-z]*", "*[[:alpha:]", "[z-a]*", "\\", "a/**/",
                                                    "**/**", "[", "f[", "[[:bogus:]]*", "[a-]*", "**b", "/**/e.c"});
            // Two characters can cut a name in an awkward place: "f[1]" gives "*f[*", which has an
            // unclosed bracket.
            default: return "*" + one(files_).substr(0, 2) + "*";
        }
    }

    void write(const std::string& rel, const std::string& content) { write_file(root_ / rel, content); }

    // Fills one folder and recurses. The same folder may be drawn twice, in which case the second
    // call adds to it and may replace its ignore file.
    void dir(const std::string& rel, int depth) {
        if (!rel.empty()) {
            // The path may already be taken by a file, and creating a folder there would throw.
            // symlink_status looks at the entry itself and does not follow a link.
            if (fs::exists(fs::symlink_status(root_ / rel)) && !fs::is_directory(fs::symlink_status(root_ / rel))) return;
            fs::create_directories(root_ / rel);
            dirs_made.push_back(rel);
        }
        std::string pre = rel.empty() ? "" : rel + "/";
        int n = pick(1, 5);
        for (int i = 0; i < n; ++i) {
            // Depth 3 is the last level that may hold files but no further folders, so the
            // recursion always ends.
            if (depth < 3 && coin(0.35))
                dir(pre + one(dirs_), depth + 1);
            else {
                std::string f = pre + one(files_);
                // A folder of that name may exist already; it is left as it is. Writing over an
                // earlier file does no harm, as the content is the same.
                if (!fs::is_directory(root_ / f)) write(f, "x");
            }
        }
        if (coin(0.5)) write(pre + ".gitignore", ignore_text());
        // The target is relative to the link's own folder and may be a file, a folder or nothing.
        // The check uses symlink_status because a plain exists() follows the link and calls a
        // dangling one absent, after which create_symlink would throw.
        if (coin(0.05) && !fs::exists(fs::symlink_status(root_ / (pre + "ln")))) fs::create_symlink("a", root_ / (pre + "ln"));
    }
    std::mt19937 rng_;
    fs::path root_;
};

// Paths whose parent the walk entered: git check-ignore must call exactly those the walk left out
// ignored.
void compare_check_ignore(const fs::path& root, const Walked& w) {
    std::set<std::string> yielded(w.files.begin(), w.files.end());
    yielded.insert(w.dirs.begin(), w.dirs.end());
    std::set<std::string> entered(w.dirs.begin(), w.dirs.end());
    // The root is not yielded as an entry, so it is added by hand as the parent of top-level
    // paths.
    entered.insert("");
    std::vector<std::string> candidates;
    // Lists everything on disk without applying rules, and by default does not descend through
    // links to folders.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).generic_string();
        if (rel == ".git" || rel.rfind(".git/", 0) == 0) {
            if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
            continue;
        }
        // "src/a.c" has the parent "src"; "a.c" has the empty one, which stands for the root.
        std::string parent = rel.find('/') == std::string::npos ? "" : rel.substr(0, rel.rfind('/'));
        // Below a folder that was left out the walk gives no verdict on single paths, so there is
        // nothing to compare.
        if (entered.count(parent)) candidates.push_back(rel);
    }
    std::string input;
    // NUL-terminated, as -z expects, so names with spaces or backslashes need no quoting.
    for (auto& c : candidates) input += c + '\0';
    // Kept inside .git so that the helper file does not become part of the tree being compared.
    fs::path in = root / ".git" / "ci-input";
    write_file(in, input);
    // Run through sh because check-ignore exits with 1 when no path is ignored, which is a valid
    // outcome here.
    auto ignored = split_nul(
        sh("cd " + quote(root.string()) + " && git check-ignore --stdin -z --no-index < " + quote(in.string())).out);
    std::set<std::string> ign(ignored.begin(), ignored.end());
    for (auto& c : candidates) {
        bool git_ignores = ign.count(c) > 0;
        // Exactly one of the two must hold: ignored by git, or yielded by the walk. The message,
        // with its extra git call naming the deciding rule, is built only on a mismatch.
        EXPECT_NE(git_ignores, yielded.count(c) > 0)
            << c << " git: " << (git_ignores ? "ignored" : "kept") << "\n"
            << sh("cd " + quote(root.string()) + " && git check-ignore --no-index -v " + quote(c)).out;
    }
}

}  // namespace

TEST(Walker, MatchesGitOnRandomTrees) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        FixtureTree t;
        // The home folder lies beside the repository, not in it, so it does not show up in the
        // walk. It comes before git init so that init also reads only this configuration.
        GitEnv env(t.path() / "home");
        fs::path repo = t.dir("repo/");
        sh_ok("git init -q " + quote(repo.string()));
        TreeGen gen(seed);
        gen.build(repo);
        // Drawn after the tree is finished, so the global rules do not shift the choices that
        // shaped it.
        if (seed % 3 == 0) write_file(env.global_ignore(), gen.ignore_text());

        Walked w = run_walk(repo, git_like());
        // Nothing has been added to the index, so the list consists of untracked files that no
        // standard rule excludes.
        auto git_files =
            split_nul(sh_ok("cd " + quote(repo.string()) + " && git ls-files -co --exclude-standard -z"));
        // Stops here on a difference, since the checks below would only repeat it.
        ASSERT_EQ(sorted(w.files), sorted(git_files));
        compare_check_ignore(repo, w);

        // Walking a sub-folder brings in the ignore files above it.
        std::vector<std::string> subs;
        for (auto& d : w.dirs)
            if (d != ".git") subs.push_back(d);
        if (!subs.empty()) {
            // Picked by seed, not by a random draw, so the choice is repeatable: seed 7 with 3
            // folders takes index 1.
            std::string sub = subs[seed % subs.size()];
            Walked ws = run_walk(repo / sub, git_like());
            // Run from inside the folder, git prints paths relative to it, just as the walk
            // reports them relative to its root.
            auto gs = split_nul(
                sh_ok("cd " + quote((repo / sub).string()) + " && git ls-files -co --exclude-standard -z ."));
            EXPECT_EQ(sorted(ws.files), sorted(gs)) << "sub-folder " << sub;
        }
        // EXPECT failures do not leave the test, so this stops at the first bad seed and keeps the
        // output short.
        if (HasFailure()) return;
    }
}

TEST(Walker, GitRulesOnlyInsideARepositoryDotIgnoreEverywhere) {
    FixtureTree t{{"plain/.gitignore", "a.txt\n"}, {"plain/.ignore", "b.txt\n"}, {"plain/a.txt", ""},
                  {"plain/b.txt", ""},             {"repo/.gitignore", "a.txt\n"}, {"repo/.ignore", "!a.txt\nb.txt\n"},
                  {"repo/a.txt", ""},              {"repo/b.txt", ""},           {"repo/c.txt", ""}};
    sh_ok("git init -q " + quote((t / "repo").string()));
    // Outside a repository only .ignore counts: b.txt goes, while a.txt stays although .gitignore
    // names it.
    EXPECT_EQ(sorted(run_walk(t / "plain").files), (std::vector<std::string>{".gitignore", ".ignore", "a.txt"}));
    // .ignore outranks .gitignore: its "!a.txt" brings the file back.
    auto repo = run_walk(t / "repo", git_like());
    std::vector<std::string> expect{".gitignore", ".ignore", "a.txt", "c.txt"};
    EXPECT_EQ(sorted(repo.files), expect);

    walk::Options no_rules = git_like();
    no_rules.git_ignore = no_rules.dot_ignore = false;
    // With both kinds of rules off, the two ignore files and the three text files are all there.
    EXPECT_EQ(run_walk(t / "repo", no_rules).files.size(), 5u);
    walk::Options anywhere;
    // Lifts the need for a repository, so the .gitignore in plain now removes a.txt as well.
    anywhere.require_git = false;
    EXPECT_EQ(sorted(run_walk(t / "plain", anywhere).files), (std::vector<std::string>{".gitignore", ".ignore"}));
}

TEST(Walker, LinkedWorkTreeReadsTheCommonExcludeFile) {
    FixtureTree t{{"main/f.txt", "x"}};
    fs::path main = t / "main";
    // A work tree is added from a commit, hence the empty one; the identity is passed on the
    // command line so that no git configuration is needed. f.txt is never committed and so does
    // not appear in the linked tree.
    sh_ok("cd " + quote(main.string()) +
          " && git init -q && git -c user.name=a -c user.email=a@b commit -q --allow-empty -m init"
          " && git worktree add -q ../linked 2>/dev/null");
    // Written in the main repository's .git, whose info/exclude linked work trees share.
    write_file(main / ".git" / "info" / "exclude", "secret.txt\n");
    write_file(t / "linked" / "secret.txt", "x");
    write_file(t / "linked" / "kept.txt", "x");
    auto w = run_walk(t / "linked", git_like());
    // In a linked work tree .git is a file, so enter_dir does not apply and the walk yields it,
    // whereas git does not list it.
    std::erase(w.files, ".git");  // the work tree's pointer file
    auto git = split_nul(sh_ok("cd " + quote((t / "linked").string()) + " && git ls-files -co --exclude-standard -z"));
    EXPECT_EQ(sorted(w.files), sorted(git));
    EXPECT_EQ(std::count(w.files.begin(), w.files.end(), "secret.txt"), 0);
}

TEST(Walker, OptionsShapeTheWalk) {
    FixtureTree t{{"a.txt", ""}, {"b.md", ""}, {".hidden/c.txt", ""}, {"d/e.txt", ""}, {"d/f/g.txt", ""},
                  {"skip/h.txt", ""}};
    struct Case {
        const char* what;
        walk::Options opts;
        std::vector<std::string> files, dirs;
    };
    walk::Options hidden_off;
    hidden_off.hidden = false;
    walk::Options depth0;
    // Entries directly under the root have depth 1, so a limit of 0 yields nothing at all.
    depth0.max_depth = 0;
    walk::Options depth1;
    depth1.max_depth = 1;
    walk::Options depth2;
    // d/f is at depth 2 and is reported; g.txt inside it is at depth 3 and is not.
    depth2.max_depth = 2;
    walk::Options only_txt;
    // A plain pattern makes the overrides a whitelist for files, while folders that do not match
    // it are still entered. The ! entry takes d/f out altogether.
    only_txt.overrides = {"*.txt", "!d/f/"};
    walk::Options never_txt;
    // With nothing but ! patterns there is no whitelist: what they match is dropped and the rest
    // stays.
    never_txt.overrides = {"!*.txt"};
    walk::Options no_skip;
    // The folder "skip" is still listed in dirs; only h.txt inside it is missing.
    no_skip.enter_dir = [](const walk::Entry& e) { return e.rel != "skip"; };
    Case cases[] = {
        {"everything", {}, {".hidden/c.txt", "a.txt", "b.md", "d/e.txt", "d/f/g.txt", "skip/h.txt"},
         {".hidden", "d", "d/f", "skip"}},
        {"hidden off", hidden_off, {"a.txt", "b.md", "d/e.txt", "d/f/g.txt", "skip/h.txt"}, {"d", "d/f", "skip"}},
        {"depth 0", depth0, {}, {}},
        {"depth 1", depth1, {"a.txt", "b.md"}, {".hidden", "d", "skip"}},
        {"depth 2", depth2, {".hidden/c.txt", "a.txt", "b.md", "d/e.txt", "skip/h.txt"}, {".hidden", "d", "d/f", "skip"}},
        {"whitelist", only_txt, {".hidden/c.txt", "a.txt", "d/e.txt", "skip/h.txt"}, {".hidden", "d", "skip"}},
        {"blacklist", never_txt, {"b.md"}, {".hidden", "d", "d/f", "skip"}},
        {"enter_dir", no_skip, {".hidden/c.txt", "a.txt", "b.md", "d/e.txt", "d/f/g.txt"}, {".hidden", "d", "d/f", "skip"}},
    };
    for (auto& c : cases) {
        auto w = run_walk(t.path(), c.opts);
        // The expected lists must be written in byte order, where a leading dot comes before
        // letters.
        EXPECT_EQ(sorted(w.files), c.files) << c.what;
        EXPECT_EQ(sorted(w.dirs), c.dirs) << c.what;
    }
}

TEST(Walker, OddEntriesNeitherHangNorLoop) {
    FixtureTree t{{"real/f.txt", ""}};
    t.link("loop", ".");                     // a link to its own folder
    t.link("real/up", "..");                 // a link back up
    t.link("dangling", "nowhere");
    t.fifo("pipe");
    std::vector<walk::Entry> seen;
    walk::walk(t.path(), {}, [&](const walk::Entry& e) {
        seen.push_back(e);
        return true;
    });
    std::map<std::string, walk::Entry> by;
    for (auto& e : seen) by[e.rel] = e;
    // Had the walk followed "loop" or "real/up", longer paths such as loop/real would raise this
    // count.
    ASSERT_EQ(by.size(), 6u);  // real, real/f.txt, real/up, loop, dangling, pipe
    // A link to a folder counts as a link and not as a folder, which is what keeps the walk from
    // entering it.
    EXPECT_TRUE(by["loop"].is_symlink && !by["loop"].is_dir);
    EXPECT_TRUE(by["real/up"].is_symlink);
    EXPECT_TRUE(by["dangling"].is_symlink);
    // A fifo sets none of the three flags, so callers cannot assume that one of them holds.
    EXPECT_FALSE(by["pipe"].is_file || by["pipe"].is_dir || by["pipe"].is_symlink);
    EXPECT_TRUE(by["real/f.txt"].is_file);
    EXPECT_EQ(by["real/f.txt"].depth, 2);
    EXPECT_EQ(by["real/f.txt"].path, t.path() / "real" / "f.txt");

    // A root given through a link is walked; the links below it still are not followed.
    FixtureTree other;
    other.link("via", t / "real");
    EXPECT_EQ(sorted(run_walk(other / "via").files), (std::vector<std::string>{"f.txt", "up"}));

    // A fifo named like an ignore file is not read (reading it would block).
    t.fifo(".gitignore");
    t.fifo(".ignore");
    // The seven are loop, dangling, pipe, the two ignore-named fifos, real/f.txt and real/up.
    EXPECT_EQ(run_walk(t.path()).files.size(), 7u);
}

TEST(Walker, ErrorsAreReportedAndTheWalkGoesOn) {
    FixtureTree t{{"a/x.txt", ""}, {"b/y.txt", ""}};
    auto missing = run_walk(t / "gone");
    EXPECT_TRUE(missing.files.empty());
    // A missing root is passed to the error callback once and does not throw out of the walk.
    EXPECT_EQ(missing.errors.size(), 1u);
    // Root may read a folder whatever its mode, so the locked folder proves nothing there.
    if (::geteuid() != 0) {
        ::chmod((t / "a").c_str(), 0);
        auto w = run_walk(t.path());
        EXPECT_EQ(w.files, std::vector<std::string>{"b/y.txt"});
        EXPECT_EQ(w.errors, std::vector<std::string>{(t / "a").string()});
    }
    // The visitor can stop the walk.
    int n = 0;
    // The first call returns true and the second false, so the count stops at 2 though more
    // entries remain.
    walk::walk(t.path(), {}, [&](const walk::Entry&) { return ++n < 2; });
    EXPECT_EQ(n, 2);
}

TEST(Walker, IgnoreFilesWithWindowsLineEndingsReadLikeGit) {
    // A carriage return before a line feed (or at the very end) belongs to the line ending, not the pattern.
    FixtureTree t{{"repo/.gitignore", "foo\r\n/bar.txt\r\n# note\r\n*.log\r"},
                  {"repo/foo", ""},
                  {"repo/bar.txt", ""},
                  {"repo/x.log", ""},
                  {"repo/keep", ""}};
    fs::path repo = t / "repo";
    GitEnv env(t.path() / "home");
    sh_ok("git init -q " + quote(repo.string()));
    auto git = split_nul(sh_ok("cd " + quote(repo.string()) + " && git ls-files -co --exclude-standard -z"));
    // Git's own list is pinned first, so agreement between the two cannot come from both getting
    // it wrong. It is also in sorted order, as the next check needs.
    EXPECT_EQ(git, (std::vector<std::string>{".gitignore", "keep"}));
    EXPECT_EQ(sorted(run_walk(repo, git_like()).files), git);
}

TEST(Walker, RepositoryBelowTheRootBringsItsOwnRules) {
    // The walk starts outside any repository; the repository found below it is walked as git walks it.
    FixtureTree t{{"top.txt", ""}, {"inner/.gitignore", "*.log\n"}, {"inner/a.log", ""}, {"inner/secret.txt", ""},
                  {"inner/kept.txt", ""}, {"inner/deep/secret.txt", ""}};
    // Home lies under the walked root here, but it holds only folders and adds nothing to the file
    // list.
    GitEnv env(t.path() / "home");
    sh_ok("git init -q " + quote((t / "inner").string()));
    write_file(t / "inner" / ".git" / "info" / "exclude", "secret.txt\n");
    auto git = split_nul(sh_ok("cd " + quote((t / "inner").string()) + " && git ls-files -co --exclude-standard -z"));
    std::vector<std::string> want{"top.txt"};
    // Git reports paths relative to inner, while the walk reports them relative to the root above
    // it.
    for (auto& f : git) want.push_back("inner/" + f);
    EXPECT_EQ(sorted(run_walk(t.path(), git_like()).files), sorted(want));
}

TEST(Walker, AFolderTheEnclosingRepositoryIgnoresIsWalkedAsGitSeesIt) {
    // "build/" has no other slash and matches at every depth, so nested/build is covered too;
    // "/out/deep/" is tied to the repository's top folder.
    FixtureTree t{{"repo/.gitignore", "build/\n/out/deep/\n"}, {"repo/build/x.c", ""}, {"repo/build/sub/y.c", ""},
                  {"repo/out/deep/z.c", ""},               {"repo/src/a.c", ""},   {"repo/nested/build/w.c", ""}};
    sh_ok("git init -q " + quote((t / "repo").string()));
    // git status from inside any of these folders lists nothing of theirs.
    for (const char* ignored : {"repo/build", "repo/build/sub", "repo/out/deep", "repo/nested/build"}) {
        EXPECT_TRUE(run_walk(t / ignored, git_like()).files.empty()) << ignored;
        EXPECT_EQ(sh_ok("cd " + quote((t / ignored).string()) + " && git ls-files -o --exclude-standard ."), "") << ignored;
    }
    EXPECT_EQ(run_walk(t / "repo/src", git_like()).files, (std::vector<std::string>{"a.c"}));
    // out itself is not ignored, but its only content is the ignored folder deep.
    EXPECT_EQ(run_walk(t / "repo/out", git_like()).files, std::vector<std::string>{});
    // Without git rules the folder is walked whole.
    walk::Options no_rules = git_like();
    no_rules.git_ignore = false;
    // Both x.c and sub/y.c return once the enclosing repository's rules are off.
    EXPECT_EQ(run_walk(t / "repo/build", no_rules).files.size(), 2u);
}
