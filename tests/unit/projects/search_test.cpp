/*
 * Checks file search and file listing over real files in temporary folders, both through the
 * fs_search and fs_all_files commands and by calling search_project_files directly. The command
 * tests use SearchEnv, which registers one project folder and turns hits into short "path:line"
 * keys. The direct tests compare two routes to the same answer: LF against CRLF text, plain words
 * against quoted patterns, and large files against a simple line-by-line reference. The rest pin
 * down the limits, which files are left out, and the error texts.
 */
#include "projects/search.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstdlib>

#include "core/error.hpp"
#include "core/text.hpp"
#include "project_env.hpp"

using namespace th;
using namespace th::projects;
using namespace th::testing;

namespace {

struct SearchEnv : ProjectEnv {
    // The base class is built first, so base is already set when this path is formed from it.
    fs::path app = base / "app";
    SearchEnv() : ProjectEnv("search") {
        fs::create_directories(app);
        add_project(app);
    }
    Json search(const std::string& q, bool regex = false, bool cs = false) {
        return ok("fs_search", Json{{"projectId", "p1"}, {"query", q}, {"regex", regex}, {"caseSensitive", cs}});
    }
    std::vector<std::string> hit_keys(const Json& hits) {
        std::vector<std::string> out;
        for (auto& h : hits) out.push_back(h["path"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()));
        return out;
    }
};

// Keeps the text of each hit as well as its place, so two results differ here even if only the
// trimming of a line differs.
std::string lines_text(const std::vector<SearchHit>& hits) {
    std::string s;
    for (auto& h : hits) s += h.path + ":" + std::to_string(h.line) + ":" + h.text + "\n";
    return s;
}

}  // namespace

TEST(FileSearch, MatchingRules) {
    SearchEnv env;
    write_file(env.app / "a.txt", "Hello world\na.b and axb\nfoo foo foo\n\n  indented\t\n");
    EXPECT_EQ(env.hit_keys(env.search("hello")), (std::vector<std::string>{"a.txt:1"}));
    EXPECT_EQ(env.search("hello", false, true), Json::array());
    EXPECT_EQ(env.search("a.b").size(), 1u);
    EXPECT_EQ(env.search("a.b", true).size(), 1u);
    write_file(env.app / "a.txt", "a.b\naxb\nfoo foo foo\n\n  indented\t\n");
    EXPECT_EQ(env.hit_keys(env.search("a.b")), (std::vector<std::string>{"a.txt:1"}));
    EXPECT_EQ(env.hit_keys(env.search("a.b", true)), (std::vector<std::string>{"a.txt:1", "a.txt:2"}));
    EXPECT_EQ(env.search("foo").size(), 1u);
    EXPECT_EQ(env.search("indented")[0].dump(), R"({"path":"a.txt","line":5,"text":"indented"})");
    // The empty query matches every line, empty ones too, but nothing after the final line feed.
    EXPECT_EQ(env.search("").size(), 5u);
    std::string err = env.err("fs_search", Json{{"projectId", "p1"}, {"query", "("}, {"regex", true}, {"caseSensitive", false}});
    EXPECT_EQ(err.rfind("regex: ", 0), 0u) << err;
    // The syntax is well formed, but the nested repeats multiply to 1,000,000 copies, which RE2
    // refuses. That failure has to carry the same prefix as a syntax error.
    EXPECT_EQ(env.err("fs_search", Json{{"projectId", "p1"}, {"query", "a{1000}{1000}"}, {"regex", true}, {"caseSensitive", false}})
                  .rfind("regex: ", 0),
              0u);
    // Case folding is Unicode-aware.
    write_file(env.app / "u.txt", "ÄPFEL\n");
    EXPECT_EQ(env.hit_keys(env.search("äpfel")), (std::vector<std::string>{"u.txt:1"}));
}

TEST(FileSearch, WholeFileAndLineByLineReadingsAgree) {
    // The same text with LF and with CRLF line ends goes through the two matching paths.
    const std::string text = "fn main() {\n    let x = 1;\n\n}\nfoo bar\nbarfoo\n  trailing  \nlast";
    auto crlf = [](std::string s) {
        std::string out;
        for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    auto base = make_temp_dir("agree");
    write_file(base / "lf" / "f.txt", text);
    write_file(base / "crlf" / "f.txt", crlf(text));
    // Several of these could run over a line feed if matched against the whole text, such as \s+$
    // or [^a]+, and others depend on where a line starts or ends. Each must act as if every line
    // were a text of its own.
    for (std::string pat : {"", "^", "$", "^$", "^foo", "foo$", "\\bfoo\\b", "x*", "o\\s+b", "\\s+$", "[^a]+", "}$",
                            "let.*1", "(?i)FOO", "\\Alast", "last\\z", "^\\s*$"}) {
        auto lf = search_project_files(base / "lf", pat, true, true, 1000);
        auto cr = search_project_files(base / "crlf", pat, true, true, 1000);
        EXPECT_EQ(lines_text(lf), lines_text(cr)) << pat;
    }
    EXPECT_EQ(lines_text(search_project_files(base / "lf", "^\\s*$", true, true, 1000)), "f.txt:3:\n");
    EXPECT_EQ(lines_text(search_project_files(base / "lf", "o\\s+b", true, true, 1000)), "f.txt:5:foo bar\n");
    EXPECT_EQ(search_project_files(base / "lf", "\\Alast", true, true, 1000).size(), 1u);
    fs::remove_all(base);
}

TEST(FileSearch, PlainWordsFindWhatTheirQuotedPatternFinds) {
    // Plain words take a quicker path than patterns; both must give the same lines, with LF and CRLF
    // ends, case folding (k and s have partners outside ASCII: the Kelvin sign, the long s), a word
    // at either end of the file, overlapping and repeated words, and bytes that are not ASCII.
    const std::string text =
        "MUTEX mutex Mutex\nmuTeX_t x\n\xe2\x84\xaa" "elvin kelvin\n\xc5\xbfort sort\naaab aab\n"
        "pthread_mutex_t m;\n\xc3\x84pfel \xc3\xa4pfel\nend mutex";
    auto base = make_temp_dir("words");
    write_file(base / "lf" / "f.txt", text);
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_file(base / "crlf" / "f.txt", crlf);
    for (const char* dir : {"lf", "crlf"})
        for (std::string word : {"mutex", "MUTEX", "muTeX_t", "kelvin", "sort", "aab", "ab", "x", "pthread_mutex_t",
                                 "\xc3\xa4pfel", "end mutex", "t m;", "no such word"})
            for (bool cs : {true, false}) {
                auto plain = search_project_files(base / dir, word, false, cs, 1000);
                // Quoting makes the word literal again, so this pattern search serves as the
                // reference for the plain one.
                auto quoted = search_project_files(base / dir, RE2::QuoteMeta(word), true, cs, 1000);
                EXPECT_EQ(lines_text(plain), lines_text(quoted)) << dir << " " << word << " " << cs;
            }
    // The literal is split because a hex escape takes all hex digits after it, and the "e" of
    // "elvin" is one.
    EXPECT_EQ(lines_text(search_project_files(base / "lf", "KELVIN", false, false, 1000)),
              "f.txt:3:\xe2\x84\xaa" "elvin kelvin\n");
    EXPECT_EQ(search_project_files(base / "lf", "mutex", false, false, 1000).size(), 4u);
    fs::remove_all(base);
}

TEST(FileSearch, LargeFilesGiveTheLinesALineByLineReadingGives) {
    // A file of a few hundred KiB is read in pieces: hits near and across piece ends, a line longer
    // than a piece, CRLF lines in one part only, empty lines, and the count of lines carried on.
    std::string text;
    for (int i = 0; text.size() < 400 * 1024; ++i) {
        if (i % 997 == 0) text += "needle " + std::to_string(i) + "\n";
        else if (i % 1301 == 0) text += "\n";
        else if (i % 1543 == 0) text += std::string(20000 + i, 'w') + " needle\n";
        else if (i > 3000 && i < 3400) text += "crlf needle line " + std::to_string(i) + "\r\n";
        else text += "filler line " + std::to_string(i) + " with some words in it\n";
    }
    text += std::string(100 * 1024, 'z') + " needle at the very end";
    auto base = make_temp_dir("pieces");
    write_file(base / "f.txt", text);
    // The reference reading: cut at each line feed, drop one carriage return before it, and match
    // the line alone. The loop stops when start reaches the end, so a final line feed opens no
    // further line, while a last line without one is still tested.
    auto expected = [&](const std::string& pattern, bool cs) {
        RE2::Options o;
        o.set_case_sensitive(cs);
        RE2 re(pattern, o);
        std::vector<std::string> out;
        std::size_t start = 0;
        for (int line = 1; start < text.size(); ++line) {
            std::size_t nl = text.find('\n', start);
            std::string_view l(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
            if (nl != std::string::npos && !l.empty() && l.back() == '\r') l.remove_suffix(1);
            if (RE2::PartialMatch(re2::StringPiece(l.data(), l.size()), re)) out.push_back("f.txt:" + std::to_string(line));
            if (nl == std::string::npos) break;
            start = nl + 1;
        }
        return out;
    };
    auto keys = [](const std::vector<SearchHit>& hits) {
        std::vector<std::string> out;
        for (auto& h : hits) out.push_back(h.path + ":" + std::to_string(h.line));
        return out;
    };
    // "^crlf.*9$" matches only if the carriage return is gone before $ is tested, and "z needle"
    // is found only in the unterminated last line.
    for (std::string pat : {"needle", "needle$", "^$", "\\bneedle \\d+$", "^crlf.*9$", "(?i)NEEDLE", "\\Acrlf", "z needle"}) {
        auto got = keys(search_project_files(base, pat, true, true, 100000));
        EXPECT_EQ(got, expected(pat, true)) << pat;
        // Two empty results would also agree, so each pattern must find something.
        EXPECT_GT(got.size(), 0u) << pat;
    }
    auto plain = search_project_files(base, "NEEDLE", false, false, 100000);
    EXPECT_EQ(keys(plain), expected("needle", false));
    // The last hit lies in a line of more than 100 KiB, so its text must be the beginning of the
    // whole line cut by truncate_output, wherever in the line the word stands.
    EXPECT_EQ(plain.back().text, truncate_output(std::string(100 * 1024, 'z') + " needle at the very end", 300));
    auto all = expected("needle", true);
    // A limit keeps the first hits in line order, not just any seven.
    EXPECT_EQ(keys(search_project_files(base, "needle", false, true, 7)), std::vector<std::string>(all.begin(), all.begin() + 7));
    // A byte that is not UTF-8 far from the hits, before or after them, still leaves the file out.
    write_file(base / "f.txt", "\xff\n" + text);
    EXPECT_TRUE(search_project_files(base, "needle", false, true, 100000).empty());
    write_file(base / "f.txt", text + "\n\xff");
    // Five hits are found long before the bad byte at the end, so reaching the limit must not end
    // the check of the rest of the file.
    EXPECT_TRUE(search_project_files(base, "needle", false, true, 5).empty());
    fs::remove_all(base);
}

TEST(FileSearch, LimitsAndSkippedFiles) {
    SearchEnv env;
    std::string many;
    for (int i = 0; i < 1500; ++i) many += "hit " + std::to_string(i) + "\n";
    write_file(env.app / "many.txt", many);
    EXPECT_EQ(env.search("hit").size(), 1000u);
    fs::remove(env.app / "many.txt");

    std::string exact(5 * 1024 * 1024, 'x');
    // Six characters replace six, so the size stays at exactly 5 MiB, the largest that is
    // searched. The next file is one byte longer and is left out.
    exact.replace(0, 6, "needle");
    write_file(env.app / "exact.txt", exact);
    write_file(env.app / "over.txt", exact + "x");
    write_file(env.app / "bad.txt", "needle\n\xff\n");
    // The length is given because the text holds zero bytes, at which a plain C string would end:
    // 2 bytes of mark and 6 characters of 2 bytes make 14.
    write_file(env.app / "utf16.txt", std::string("\xff\xfen\0e\0e\0d\0l\0e\0", 14));
    std::string longline = "    needle" + std::string(990, 'y');
    write_file(env.app / "long.txt", longline + "\r\nneedle\r\n");
    Json hits = env.search("needle");
    EXPECT_EQ(env.hit_keys(hits), (std::vector<std::string>{"exact.txt:1", "long.txt:1", "long.txt:2"})) << hits.dump();
    for (auto& h : hits) {
        if (h["path"] != "long.txt") continue;
        if (h["line"] == 1) {
            // The four leading spaces go before the cut to 300. Cutting first would leave a text
            // four characters shorter.
            EXPECT_EQ(h["text"], truncate_output(std::string_view(longline).substr(4), 300));
        } else {
            EXPECT_EQ(h["text"], "needle");
        }
    }
}

TEST(FileSearch, ProjectWalkAndFileList) {
    SearchEnv env;
    // Names are compared with their case, so Node_Modules stays while node_modules goes. "out" and
    // "env" are left out even as plain files, and env also below another folder.
    for (std::string rel : {".env", "src/main.rs", "Node_Modules/x.js", "node_modules/y.js", "dist/z.js", "out", "env", "sub/env/k.txt", "ignored.log", "dot-ignored.tmp"})
        write_file(env.app / rel, "needle\n");
    write_file(env.app / ".gitignore", "*.log\n");
    write_file(env.app / ".ignore", "*.tmp\n");
    // Links are not listed, so main.rs appears once, under its own path.
    fs::create_symlink(env.app / "src" / "main.rs", env.app / "link.rs");
    // Sorted here so that the checks do not depend on the order of the walk.
    auto sorted_files = [&] {
        std::vector<std::string> v;
        for (auto& p : env.ok("fs_all_files", Json{{"projectId", "p1"}})) v.push_back(p);
        std::sort(v.begin(), v.end());
        return v;
    };
    // Not a repository: .gitignore has no effect, .ignore does.
    EXPECT_EQ(sorted_files(), (std::vector<std::string>{".env", ".gitignore", ".ignore", "Node_Modules/x.js", "ignored.log",
                                                        "src/main.rs"}));
    ASSERT_EQ(std::system(("git init -q '" + env.app.string() + "'").c_str()), 0);
    // Inside a repository .gitignore takes effect and ignored.log drops out. This file shows that
    // the walk stays out of .git, in the list and in the search.
    write_file(env.app / ".git" / "needle.txt", "needle\n");
    EXPECT_EQ(sorted_files(),
              (std::vector<std::string>{".env", ".gitignore", ".ignore", "Node_Modules/x.js", "src/main.rs"}));
    auto hits = env.hit_keys(env.search("needle"));
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<std::string>{".env:1", "Node_Modules/x.js:1", "src/main.rs:1"}));
}

TEST(FileSearch, FileListCapAndMissingFolder) {
    SearchEnv env;
    // 25 folders of 1000 empty files make 25,000, so the list has to stop at its cap of 20,000.
    for (int d = 0; d < 25; ++d) {
        fs::create_directories(env.app / std::to_string(d));
        for (int i = 0; i < 1000; ++i) {
            auto p = env.app / std::to_string(d) / std::to_string(i);
            FILE* f = std::fopen(p.c_str(), "w");
            std::fclose(f);
        }
    }
    EXPECT_EQ(env.ok("fs_all_files", Json{{"projectId", "p1"}}).size(), 20000u);
    // With the folder gone the two commands differ: the list is empty, while the search reports
    // the error.
    fs::remove_all(env.app);
    EXPECT_EQ(env.ok("fs_all_files", Json{{"projectId", "p1"}}), Json::array());
    EXPECT_EQ(env.err("fs_search", Json{{"projectId", "p1"}, {"query", "x"}, {"regex", false}, {"caseSensitive", false}}),
              "IO: No such file or directory");
    EXPECT_EQ(env.err("fs_all_files", Json{{"projectId", "zz"}}), "project not found");
    // The quotes inside the text must come out escaped, and an empty text keeps its key.
    EXPECT_EQ(search_hits_json({{"a/b", 3, "x \"y\""}, {"c", 1, ""}}),
              R"([{"path":"a/b","line":3,"text":"x \"y\""},{"path":"c","line":1,"text":""}])");
}
