/*
 * Runs analyze_folder on small trees built on disk and compares the JSON it returns with expected
 * values. Two golden tests, one on a git repository and one on a plain folder, compare nearly the
 * whole result; the others look at line counts, secret patterns, odd files, list order and the
 * removal of tokens. The golden results pass through normalized first, which checks and removes
 * the values that differ from run to run. Expected manifests and stack values come from calling
 * read_manifests and detect_stack directly, so these tests check that they are passed on, not that
 * they are right.
 */
#include "projects/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "../support/fixture_tree.hpp"
#include "../support/git_fixture.hpp"
#include "core/text.hpp"
#include "core/walker.hpp"
#include "projects/manifests.hpp"
#include "projects/scan_git.hpp"
#include "projects/stack.hpp"

using namespace th;
using namespace th::projects;
using th::test::FixtureTree;
using th::test::git_in;
namespace fs = std::filesystem;

namespace {

// Secret-shaped strings are put together here so that no file of this repository holds one.
std::string aws_key() { return std::string("AK") + "IA" + "ABCDEFGHIJ234567"; }
std::string pem_line(const std::string& label) { return std::string("-----") + "BEGIN " + label + "-----"; }
std::string github_token() { return std::string("gh") + "p_" + std::string(36, 'a'); }
std::string ai_key() { return std::string("s") + "k-" + std::string(32, 'Z'); }
std::string slack_token() { return std::string("xo") + "xb-" + "1234567890"; }
std::string google_key() { return std::string("AI") + "za" + std::string(35, '_'); }

// Drops the keys that change from run to run and puts lists whose order is the file system's listing
// order into a fixed order.
Json normalized(Json r) {
    // Both keys are checked before they are erased, so a result that lacks one still fails. The
    // parameter is a copy; the caller's result keeps its keys and order.
    EXPECT_TRUE(r.contains("durationMs") && r["durationMs"].is_number_unsigned());
    EXPECT_TRUE(r.contains("scannedAt") && r["scannedAt"].is_string());
    r.erase("durationMs");
    r.erase("scannedAt");
    for (const char* k : {"envFiles", "infra", "secrets"}) std::sort(r[k].begin(), r[k].end());
    // The descending order by lines has to be checked before the sort below, which would hide a
    // wrong order. Languages with equal line counts may come in either order, so the sort then
    // settles ties by name.
    auto& langs = r["languages"];
    for (std::size_t i = 1; i < langs.size(); ++i)
        EXPECT_GE(langs[i - 1]["lines"].get<uint64_t>(), langs[i]["lines"].get<uint64_t>());
    std::sort(langs.begin(), langs.end(), [](const Json& a, const Json& b) {
        if (a["lines"] != b["lines"]) return a["lines"] > b["lines"];
        return a["name"] < b["name"];
    });
    return r;
}

// Builds the expected platform and stacks from detect_stack itself; a folder it does not recognise
// gives "unknown" and an empty list.
Json stack_part(const fs::path& dir) {
    auto info = detect_stack(dir);
    return Json{{"platform", info ? info->platform : "unknown"},
                {"stacks", info ? Json(info->stacks) : Json::array()}};
}

std::vector<std::string> keys_of(const Json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

}  // namespace

// A last line without a newline counts as a line, and a final newline does not open another:
// "a\nb" and "a\nb\n" both give 2, while "" gives 0. A blank line in the middle counts too.
TEST(Analysis, CountLines) {
    struct Case {
        std::string text;
        uint64_t lines;
    } cases[] = {{"", 0}, {"x", 1}, {"\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"a\r\nb\r\n", 2}, {"\n\n\n", 3}, {"a\n\nb", 3}};
    for (const auto& c : cases) EXPECT_EQ(count_lines(c.text), c.lines) << '"' << c.text << '"';
}

// Each case becomes the only file of a folder. The near misses sit one character below the
// required length: 35 letters instead of 36 after the GitHub prefix, 31 instead of 32 for the API
// key, 34 instead of 35 for the Google key.
TEST(Analysis, SecretPatternsFindEachKindAndKeepNoText) {
    struct Case {
        std::string text;
        std::vector<std::string> kinds;
    } cases[] = {
        {"key=" + aws_key() + ";", {"AWS access key"}},
        {"x" + aws_key() + "x", {"AWS access key"}},  // inside a longer word still counts
        {std::string("AK") + "IAabcdefghij234567", {}},  // lower case is not an access key id
        {pem_line("PRIVATE KEY"), {"Private key"}},
        {pem_line("RSA PRIVATE KEY"), {"Private key"}},
        {pem_line("EC PRIVATE KEY"), {"Private key"}},
        {pem_line("OPENSSH PRIVATE KEY"), {"Private key"}},
        {pem_line("DSA PRIVATE KEY"), {"Private key"}},
        {pem_line("ENCRYPTED PRIVATE KEY"), {}},
        {pem_line("PUBLIC KEY"), {}},
        {github_token(), {"GitHub token"}},
        {std::string("gh") + "p_" + std::string(35, 'a'), {}},
        {ai_key(), {"API secret key (sk-...)"}},
        {std::string("s") + "k-" + std::string(31, 'Z'), {}},
        {slack_token(), {"Slack token"}},
        {std::string("xo") + "xq-" + "1234567890", {}},
        {google_key(), {"Google API key"}},
        {std::string("AI") + "za" + std::string(34, '_'), {}},
        {aws_key() + "\n" + google_key() + "\n" + github_token(), {"AWS access key", "GitHub token", "Google API key"}},
    };
    for (const auto& c : cases) {
        FixtureTree t{{"a.js", c.text}};
        Json r = analyze_folder(t.path());
        std::vector<std::string> kinds;
        for (const auto& s : r["secrets"]) {
            EXPECT_EQ(keys_of(s), (std::vector<std::string>{"file", "kind"}));
            EXPECT_EQ(s["file"], "a.js");
            kinds.push_back(s["kind"]);
        }
        // Findings within a file do not follow their place in the text: the last case has the
        // Google key before the GitHub token, yet the GitHub token is expected first.
        EXPECT_EQ(kinds, c.kinds) << c.text;
        EXPECT_EQ(r.dump().find(c.text), std::string::npos) << "the matched text must not be kept";
    }
    // A pattern that does not compile gives an empty result instead of an exception.
    EXPECT_FALSE(compile_secret_pattern("(", "broken").has_value());
}

TEST(Analysis, GitRepositoryGolden) {
    // At 3 MB this file counts towards files, bytes and the largest files, but not towards lines.
    // The five JavaScript lines expected below are four from src/app.js and one from pkg.lock.js.
    const std::string big(3 * 1024 * 1024, 'x');
    const std::string app_js =
        "// TODO TODO\n// FIXME\nconst k = '" + aws_key() + "';\nconst j = '" + aws_key() + "';\n";
    // The same key stands in a Markdown file and in a lock file, and neither may show up among the
    // secrets. In src/app.js it stands twice and gives one finding.
    const std::string notes2 = aws_key() + "\nmore\n", lock_js = aws_key() + "\n";
    const std::string make2 = "all:\n\ttrue\n", rust2 = "fn main() {}\n";
    FixtureTree t{
        {"README.md", "# Demo\n"},
        {".gitignore", ".env\nlogs/\n"},
        {".env", "A=1\n"},
        {"src/app.js", app_js},
        {"src/Main.RS", "fn main() {}"},
        {"notes.md", aws_key() + "\n"},
        {"pkg.lock.js", lock_js},
        {"big.js", big},
        {"Makefile", "all:\n"},
        {"deploy/app.service", "[Unit]\n"},
        {".github/workflows/build.yml", "on: push\n"},
        {"node_modules/dep/index.js", "x\n"},
        {"out", "skipped\n"},
        {"env", "skipped\n"},
        {"Build/b.ts", "let b = 1;\n"},
        {"logs/x.log", "ignored\n"},
    };
    // Sizes run from 1000 to 1099 bytes, all different, so the ranking of the largest files has no
    // ties. Their sum is 100 * 1000 + 4950 = 104950, the figure used for the data folder below.
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "data/f%03d", i);
        t.file(name, std::string(std::size_t(1000 + i), 'd'));
    }
    const fs::path dir = t.path();
    git_in(dir, "init -q -b main");
    // Git leaves out .env and logs/ here because .gitignore names them, so neither is tracked.
    git_in(dir, "add -A");
    git_in(dir, "commit -q -m first", "2024-01-02T03:04:05+00:00");
    t.file("notes.md", notes2);
    // The | in the message must come back as part of it and not be taken for a separator between
    // fields.
    git_in(dir, "commit -q -am " + test::quote("Add a | b"), "2024-02-03T04:05:06+00:00", "Ada Lovelace");
    git_in(dir, "remote add origin https://example.invalid/demo.git");
    // Two changed tracked files; the untracked .env.local is the third dirty path.
    t.file(".env.local", "B=2\n");
    t.file("Makefile", make2);
    t.file("src/Main.RS", rust2);
    std::string hash = git_in(dir, "log -1 --format=%h");
    // Cuts the newline that ends git's output.
    hash.pop_back();

    const uint64_t js_bytes = app_js.size() + lock_js.size() + big.size();
    const uint64_t md_bytes = 7 + notes2.size();
    // Left out of the sum are .env, logs/x.log, node_modules, out and env. Build/b.ts is counted,
    // although its folder has the name of a usual output folder but for the capital letter. Twelve
    // files remain besides the hundred in data, which makes the 112 expected below.
    const uint64_t bytes = js_bytes + md_bytes + rust2.size() + 11 /*.gitignore*/ + 4 /*.env.local*/ + make2.size() +
                           7 /*app.service*/ + 9 /*build.yml*/ + 11 /*b.ts*/ + 104950 /*data*/;
    Json r = analyze_folder(dir);
    EXPECT_EQ(keys_of(r), (std::vector<std::string>{"durationMs", "envFiles", "fixme", "git", "infra", "languages",
                                                    "largestFiles", "manifests", "platform", "readme", "scannedAt",
                                                    "secrets", "stacks", "todo", "totals", "warnings"}));
    Json largest = Json::array({Json{{"bytes", big.size()}, {"path", "big.js"}}});
    // Ten entries in all: big.js, then data/f099 down to data/f091.
    for (int i = 99; i >= 91; --i)
        largest.push_back(Json{{"bytes", 1000 + i}, {"path", "data/f0" + std::to_string(i)}});
    Json expected = {
        {"envFiles", {".env.local"}},
        {"fixme", 1},
        {"git",
         {{"branch", "main"},
          {"commits", 2},
          {"dirty", 3},
          {"isRepo", true},
          {"lastCommit",
           {{"author", "Ada Lovelace"}, {"date", "2024-02-03T04:05:06+00:00"}, {"hash", hash}, {"message", "Add a | b"}}},
          {"remote", "https://example.invalid/demo.git"}}},
        {"infra", {".github/workflows/build.yml", "Makefile", "deploy/app.service"}},
        {"languages",
         {{{"bytes", js_bytes}, {"files", 3}, {"lines", 5}, {"name", "JavaScript"}},
          {{"bytes", md_bytes}, {"files", 2}, {"lines", 3}, {"name", "Markdown"}},
          {{"bytes", rust2.size()}, {"files", 1}, {"lines", 1}, {"name", "Rust"}},
          {{"bytes", 11}, {"files", 1}, {"lines", 1}, {"name", "TypeScript"}},
          {{"bytes", 9}, {"files", 1}, {"lines", 1}, {"name", "YAML"}}}},
        {"largestFiles", largest},
        {"manifests", read_manifests(dir)},
        {"platform", stack_part(dir)["platform"]},
        {"readme", "# Demo\n"},
        {"secrets", {{{"file", "src/app.js"}, {"kind", "AWS access key"}}}},
        {"stacks", stack_part(dir)["stacks"]},
        {"todo", 2},
        {"totals", {{"bytes", bytes}, {"files", 112}, {"lines", 11}}},
        {"warnings",
         {{{"code", "env_not_ignored"}}, {{"code", "secrets_found"}, {"count", 1}}, {{"code", "uncommitted"}, {"count", 3}}}},
    };
    EXPECT_EQ(normalized(r).dump(2), expected.dump(2));
}

TEST(Analysis, PlainFolderGolden) {
    FixtureTree t{{"README", std::string(4000, 'r')}, {".ENV.example", "X=\n"}, {".envrc", "use nix\n"}};
    // Twenty files with three kinds each: the check stops taking files once 50 findings are in, and the
    // file that crosses the line keeps all of its findings.
    const std::string keys = aws_key() + "\n" + github_token() + "\n" + slack_token() + "\n";
    for (int i = 0; i < 20; ++i) t.file("keys/k" + std::to_string(i) + ".py", keys);
    const fs::path dir = t.path();

    Json r = analyze_folder(dir);
    // Sixteen files give 48 findings; the seventeenth starts below the limit of 50 and brings its
    // three, which makes 51. The last three files add none.
    EXPECT_EQ(r["secrets"].size(), 51u);
    EXPECT_EQ(r["readme"], truncate_output(std::string(4000, 'r'), 1500));
    // Pins the first 1500 characters to the file's own text; the one after them is taken from the
    // result, so any mark of the cut fits.
    EXPECT_EQ(r["readme"].get<std::string>().substr(0, 1501), std::string(1500, 'r') + r["readme"].get<std::string>()[1500]);
    // .ENV.example is listed despite its capitals, while .envrc is not an env file. The no_readme
    // warning is expected even though the plain README supplies the readme text.
    Json expected = {
        {"envFiles", {".ENV.example"}},
        {"fixme", 0},
        {"git", {{"isRepo", false}}},
        {"infra", Json::array()},
        {"languages", {{{"bytes", 20 * keys.size()}, {"files", 20}, {"lines", 60}, {"name", "Python"}}}},
        {"largestFiles", Json::array()},
        {"manifests", read_manifests(dir)},
        {"platform", stack_part(dir)["platform"]},
        {"stacks", stack_part(dir)["stacks"]},
        {"todo", 0},
        {"totals", {{"bytes", 4000 + 3 + 8 + 20 * keys.size()}, {"files", 23}, {"lines", 60}}},
        {"warnings", {{{"code", "no_readme"}}, {{"code", "no_git"}}, {{"code", "secrets_found"}, {"count", 51}}}},
    };
    Json got = normalized(r);
    got.erase("secrets");
    got.erase("readme");
    // Twenty-three files: the largest ten are README and nine key files of equal size.
    ASSERT_EQ(got["largestFiles"].size(), 10u);
    EXPECT_EQ(got["largestFiles"][0], (Json{{"bytes", 4000}, {"path", "README"}}));
    // Which nine of the twenty equal key files make the list is left open, so only its length and
    // first entry are checked, and it is emptied to match the expected value.
    got["largestFiles"] = Json::array();
    EXPECT_EQ(got.dump(2), expected.dump(2));
}

TEST(Analysis, EmptyAndOddFoldersGiveZeroCounts) {
    FixtureTree empty;
    Json r = analyze_folder(empty.path());
    EXPECT_EQ(r["totals"], (Json{{"bytes", 0}, {"files", 0}, {"lines", 0}}));
    for (const char* k : {"envFiles", "infra", "languages", "largestFiles", "secrets"}) EXPECT_TRUE(r[k].empty()) << k;
    EXPECT_EQ(r["readme"], "");
    EXPECT_EQ(r["todo"], 0);
    EXPECT_EQ(r["fixme"], 0);

    // A vanished folder, a FIFO that looks like source and like a README, a link loop and a file that
    // is not UTF-8: counted where the rules say, never read in a way that blocks.
    EXPECT_EQ(analyze_folder(empty / "gone")["totals"]["files"], 0);
    // The length is given because the bytes are not valid text. bin.c adds 3 bytes and a file but
    // no line, ok.c adds 7 bytes and one line, which gives 10 bytes, 2 files and 1 line; pipes and
    // links add nothing.
    FixtureTree odd{{"bin.c", std::string("a\xff\n", 3)}, {"ok.c", "int x;\n"}};
    odd.fifo("pipe.js");
    odd.fifo("README.md");
    odd.link("loop", ".");
    // Leads to the pipe, so following the link to read a README would block just as opening the
    // pipe itself would.
    odd.link("README", "README.md");
    Json o = analyze_folder(odd.path());
    EXPECT_EQ(o["totals"], (Json{{"bytes", 10}, {"files", 2}, {"lines", 1}}));
    EXPECT_EQ(o["readme"], "");
}

TEST(Analysis, ListsFollowTheWalkOrderOnLargeFolders) {
    // Enough files that the contents are examined in many pieces; the lists must still come out in
    // the walker's order and the secret check must stop at the 50th finding in that order.
    FixtureTree t;
    // Each round adds two files, so 1800 in all. The .env files are empty and each .ts file has
    // one line, hence 900 lines. Every third .ts file holds a key, 300 in total and far above the
    // limit.
    for (int i = 0; i < 900; ++i) {
        std::string d = "d" + std::to_string(i % 9) + "/";
        t.file(d + ".env." + std::to_string(i), "");
        t.file(d + "k" + std::to_string(i) + ".ts", i % 3 == 0 ? aws_key() + "\n" : "none\n");
    }
    std::vector<std::string> env_order, key_order;
    // The expected order comes from walking the same tree with the walker, since the order in
    // which the file system lists names is not known beforehand. stoi stops at the dot, so
    // "k12.ts" gives 12.
    walk::walk(t.path(), {}, [&](const walk::Entry& e) {
        std::string name = e.rel.substr(e.rel.rfind('/') + 1);
        if (name.rfind(".env.", 0) == 0) env_order.push_back(e.rel);
        if (name[0] == 'k' && std::stoi(name.substr(1)) % 3 == 0) key_order.push_back(e.rel);
        return true;
    });
    // Each of these files holds one finding, so the limit of 50 falls exactly between two files
    // and nothing runs over it as in the plain folder.
    key_order.resize(50);

    Json r = analyze_folder(t.path());
    // Compared without sorting, unlike in the golden tests, because the order is what is tested.
    EXPECT_EQ(r["envFiles"], Json(env_order));
    std::vector<std::string> secret_files;
    for (const auto& s : r["secrets"]) secret_files.push_back(s["file"]);
    EXPECT_EQ(secret_files, key_order);
    EXPECT_EQ(r["totals"]["files"], 1800);
    EXPECT_EQ(r["totals"]["lines"], 900);
}

// One token is put in every place the result could carry it from: readme text, a package script, a
// file name, the remote's address, a commit message and the branch name. Searching the whole dump
// also covers fields that are not named below.
TEST(Analysis, StoredScansHoldNoSecret) {
    const std::string token = "ghp_" + std::string(36, 'Q');
    FixtureTree t{
        {"README.md", "# Demo\nuse " + token + " to log in\n"},
        {"package.json", R"({"name":"demo","scripts":{"deploy":"curl -H 'x: )" + token + R"(' https://h"}})"},
        {"keys/" + token + ".txt", "x\n"},
    };
    git_in(t.path(), "init -q -b main");
    git_in(t.path(), "remote add origin https://user:" + token + "@example.invalid/demo.git");
    git_in(t.path(), "add -A");
    git_in(t.path(), "commit -q -m " + th::test::quote("token " + token));
    // Switches to the new branch, so that the name with the token is the current one when the
    // folder is analysed.
    git_in(t.path(), "checkout -q -b " + th::test::quote("topic-" + token));

    Json r = analyze_folder(t.path());
    std::string text = r.dump();
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    // The remote loses its whole user and password part, while the branch, the message and the
    // readme keep their text around a [redacted] mark.
    EXPECT_EQ(r["git"]["remote"], "https://example.invalid/demo.git");
    EXPECT_EQ(r["git"]["branch"], "topic-[redacted]");
    EXPECT_EQ(r["git"]["lastCommit"]["message"], "token [redacted]");
    EXPECT_NE(r["readme"].get<std::string>().find("use [redacted] to log in"), std::string::npos);
}
