/*
 * Builds small project folders on disk, runs read_manifests over each and compares the whole
 * answer as JSON text. A table of cases fixes what each kind of manifest contributes and which
 * file wins when several compete. A second test covers entries that cannot be read, a folder that
 * is missing and a file over the size cap. Comparing whole answers means that an extra key fails a
 * case just as a wrong value does.
 */
#include "projects/manifests.hpp"

#include <gtest/gtest.h>

#include "../support/fixture_tree.hpp"

using namespace th;
using namespace th::projects;
using th::test::FixtureTree;

namespace {
Json J(const char* text) { return Json::parse(text); }
}  // namespace

TEST(Manifests, WholeObjectPerFolder) {
    // Each case owns its file list, so a new rule needs only a new row: a label for the failure
    // trace, the files to create and the full expected answer.
    struct Case {
        const char* what;
        std::vector<FixtureTree::Row> tree;
        const char* want;  // the whole read_manifests answer, as compact JSON with its key order
    };
    // A manifest that is absent or does not parse adds no key, while one that parses without the
    // expected fields still gives a full block of defaults: "[1]" is valid JSON, so npm appears
    // with empty maps and null name and version. A cargo dependency without a version text of its
    // own becomes "*", as local, shared and odd do. Both pubspec sections share one map in which
    // the later entry wins, so provider ends as ^7.0.0. In go.mod only the direct entry inside the
    // require block is expected.
    const Case cases[] = {
        {"no manifest", {}, "{}"},
        {"package.json not JSON", {{"package.json", "{nope"}}, "{}"},
        {"package.json an array",
         {{"package.json", "[1]"}},
         R"({"npm":{"dependencies":{},"devDependencies":{},"name":null,"packageManager":"npm","scripts":{},"version":null}})"},
        {"npm with sorted keys inside, pnpm wins over yarn",
         {{"package.json", R"({"version":"1.0.0","scripts":{"z":"1","a":"2"},"dependencies":{"b":{"y":1,"x":2}}})"},
          {"pnpm-lock.yaml", ""},
          {"yarn.lock", ""}},
         R"({"npm":{"dependencies":{"b":{"x":2,"y":1}},"devDependencies":{},"name":null,"packageManager":"pnpm","scripts":{"a":"2","z":"1"},"version":"1.0.0"}})"},
        {"package-lock alone is npm", {{"package.json", "{}"}, {"package-lock.json", "{}"}},
         R"({"npm":{"dependencies":{},"devDependencies":{},"name":null,"packageManager":"npm","scripts":{},"version":null}})"},
        {"bun", {{"package.json", R"({"name":"x"})"}, {"bun.lock", ""}},
         R"({"npm":{"dependencies":{},"devDependencies":{},"name":"x","packageManager":"bun","scripts":{},"version":null}})"},
        {"cargo dependency forms",
         {{"Cargo.toml", R"([package]
name = "app"
version.workspace = true
edition = "2021"
[dependencies]
serde = "1"
tokio = { version = "1.3", features = ["full"] }
local = { path = "../local" }
shared = { workspace = true }
[dev-dependencies]
odd = 5
)"}},
         R"({"cargo":{"dependencies":{"local":"*","serde":"1","shared":"*","tokio":"1.3"},"devDependencies":{"odd":"*"},"edition":"2021","name":"app","version":null,"workspace":false}})"},
        {"workspace only", {{"Cargo.toml", "[workspace]\nmembers = [\"a\"]\n"}},
         R"({"cargo":{"dependencies":{},"devDependencies":{},"edition":null,"name":null,"version":null,"workspace":true}})"},
        {"src-tauri cargo beside package.json",
         {{"package.json", "{}"}, {"src-tauri/Cargo.toml", "[package]\nname = \"shell\"\n"}},
         R"({"cargo":{"dependencies":{},"devDependencies":{},"edition":null,"name":"shell","version":null,"workspace":false},"npm":{"dependencies":{},"devDependencies":{},"name":null,"packageManager":"npm","scripts":{},"version":null}})"},
        {"root Cargo.toml wins", {{"Cargo.toml", "[package]\nname = \"root\"\n"}, {"src-tauri/Cargo.toml", "[package]\nname = \"shell\"\n"}},
         R"({"cargo":{"dependencies":{},"devDependencies":{},"edition":null,"name":"root","version":null,"workspace":false}})"},
        {"bad TOML leaves cargo out", {{"Cargo.toml", "[package\n"}}, "{}"},
        {"pubspec sections",
         {{"pubspec.yaml", "name: app\r\nversion: 1.2.0+3\ndependencies:\n  flutter:\n    sdk: flutter\n\n  provider: ^6.1.0 # state\n"
                           "# comment ends it\n  ignored: 1\ndev_dependencies:\n  lints: ^3.0.0\n  provider: ^7.0.0\n\tstray: 1\n  after_tab: 1\n"
                           "flutter:\n  uses: true\n"}},
         R"({"pubspec":{"dependencies":{"flutter":"","lints":"^3.0.0","provider":"^7.0.0"},"name":"app","version":"1.2.0+3"}})"},
        {"requirements", {{"requirements.txt", "flask==3\n\n  # pinned\n-r base.txt\nrequests # http\n"}},
         R"({"pip":{"dependencies":["flask==3","-r base.txt","requests # http"]}})"},
        {"composer", {{"composer.json", R"({"require":{"php":"^8"},"name":"a/b"})"}},
         R"({"composer":{"name":"a/b","require":{"php":"^8"},"scripts":null}})"},
        {"go.mod",
         {{"go.mod", "module example.com/app\n\ngo 1.22\n\nrequire golang.org/x/one v1.0.0\nrequire (\n\tgithub.com/a/b v1.2.3\n\tgithub.com/c/d v0.1.0 // indirect\n)\n"}},
         R"({"go":{"go":"1.22","module":"example.com/app","require":["github.com/a/b v1.2.3"]}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureTree t(c.tree);
        // The expected text is parsed and dumped again so that both sides pass through the same
        // serialiser, and spacing in the table cannot cause a mismatch.
        EXPECT_EQ(read_manifests(t.path()).dump(), J(c.want).dump());
    }
}

TEST(Manifests, UnreadableFilesAreLeftOut) {
    // requirements.txt is the readable control: the bad neighbours must drop out without taking it
    // with them. The byte 0xFF never occurs in valid UTF-8, so go.mod cannot be read as text.
    FixtureTree t{{"requirements.txt", "ok\n"}, {"go.mod", "module \xff\n"}};
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened
    // it like a plain file would hang here.
    t.fifo("package.json");
    t.link("composer.json", "composer.json");  // a link loop
    EXPECT_EQ(read_manifests(t.path()).dump(), R"({"pip":{"dependencies":["ok"]}})");
    // A folder that does not exist gives an empty object and not an error.
    EXPECT_EQ(read_manifests(t.path() / "gone").dump(), "{}");

    // A manifest past the 32 MiB cap is not read into memory at all.
    FixtureTree huge{{"requirements.txt", std::string(32u * 1024 * 1024 + 1, 'a')}};
    // The file is 33554433 bytes, one more than the cap. Had it been read, its single long line
    // would show up as a pip dependency.
    EXPECT_EQ(read_manifests(huge.path()).dump(), "{}");
}
