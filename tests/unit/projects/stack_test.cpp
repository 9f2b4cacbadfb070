/*
 * Checks detect_stack against small folder trees built on disk, and read_small_text against files
 * on either side of its size limit. A table pairs each tree with the stacks, platform and markers
 * it must give, or with no answer at all, and one loop builds the tree, runs the detection and
 * compares the three results. The rows also settle which finding wins when several apply, such as
 * desktop over web. A second test uses entries that cannot be read as ordinary files, where the
 * answer must come from names alone.
 */
#include "projects/stack.hpp"

#include <gtest/gtest.h>

#include "../support/fixture_tree.hpp"

using namespace th;
using namespace th::projects;
using th::test::FixtureTree;

namespace {

using Rows = std::vector<FixtureTree::Row>;
using Names = std::vector<std::string>;

// Both lists are compared whole, so their order counts: the stacks stand in alphabetical order,
// the markers do not (Cargo.toml, src-tauri, package.json). A marker can be a label instead of a
// file name, as "python" is for requirements.txt.
struct Expect {
    Names stacks;
    std::string platform;
    Names markers;
};

// An empty want means that detect_stack must find no project. A path in the tree that ends in a
// slash stands for a folder.
struct Case {
    const char* what;
    Rows tree;
    std::optional<Expect> want;
};

}  // namespace

TEST(DetectStack, Rules) {
    // The padding alone, 600000 bytes, is past the 524288 at which read_small_text gives up. The
    // react entry comes first, so a reader that cut the text short instead of refusing it would
    // still report react and fail the row.
    const std::string big_package = "{\"dependencies\":{\"react\":\"1\"},\"pad\":\"" + std::string(600000, 'x') + "\"}";
    const Case cases[] = {
        {"empty folder", {}, std::nullopt},
        {"Dockerfile alone is no project", {{"Dockerfile", "FROM x"}}, std::nullopt},
        {"docker beside go", {{"Dockerfile", ""}, {"go.mod", "module m"}}, Expect{{"docker", "go"}, "backend", {"go.mod"}}},
        {"static site", {{"index.html", "<p>"}}, Expect{{"static-web"}, "web", {"index.html"}}},
        {"index.html beside package.json", {{"index.html", ""}, {"package.json", "{}"}}, Expect{{"node"}, "unknown", {"package.json"}}},
        {"desktop outranks web", {{"package.json", R"({"dependencies":{"react":"1","electron":"2"}})"}},
         Expect{{"electron", "node", "react"}, "desktop", {"package.json"}}},
        {"tauri app",
         {{"Cargo.toml", "[dependencies]\ntauri = \"2\"\n"},
          {"src-tauri/", ""},
          {"package.json", R"({"dependencies":{"@tauri-apps/api":"2","react":"18","vite":"5","typescript":"5"}})"}},
         Expect{{"node", "react", "rust", "tauri", "typescript", "vite"}, "desktop", {"Cargo.toml", "src-tauri", "package.json"}}},
        {"rust library", {{"Cargo.toml", "[package]\nname='x'\n[lib]\n"}}, Expect{{"rust"}, "library", {"Cargo.toml"}}},
        {"rust library with main.rs", {{"Cargo.toml", "[lib]\n"}, {"src/main.rs", ""}}, Expect{{"rust"}, "unknown", {"Cargo.toml"}}},
        {"axum outranks library", {{"Cargo.toml", "[lib]\n[dependencies]\naxum='0.7'\n"}},
         Expect{{"axum", "rust"}, "backend", {"Cargo.toml"}}},
        {"substring anywhere, comments too", {{"Cargo.toml", "# maybe yew later\n"}}, Expect{{"rust", "yew"}, "web", {"Cargo.toml"}}},
        {"flask and fastapi give fastapi", {{"requirements.txt", "flask\nfastapi\n"}}, Expect{{"fastapi", "python"}, "backend", {"python"}}},
        {"django wins", {{"requirements.txt", "Django==4\nfastapi\n"}}, Expect{{"django", "python"}, "web", {"python"}}},
        {"PyQt5 is desktop", {{"requirements.txt", "PyQt5\n"}}, Expect{{"python"}, "desktop", {"python"}}},
        {"pyproject text joins requirements", {{"pyproject.toml", "[project]\ndependencies=['fastapi']"}},
         Expect{{"fastapi", "python"}, "backend", {"python"}}},
        {"oversized package.json is not read", {{"package.json", big_package}}, Expect{{"node"}, "unknown", {"package.json"}}},
        {"package.json not UTF-8 is not read", {{"package.json", "{\"react\"\xff}"}}, Expect{{"node"}, "unknown", {"package.json"}}},
        {"scope rows match any package of the scope", {{"package.json", R"({"dependencies":{"@ionic/react":"1"}})"}},
         Expect{{"ionic", "node"}, "mobile", {"package.json"}}},
        {"name rows need the closing quote", {{"package.json", R"({"dependencies":{"react-dom":"1","nextra":"1"}})"}},
         Expect{{"node"}, "unknown", {"package.json"}}},
        {".NET MAUI", {{"Shop.sln", ""}, {"Shop.Maui/", ""}}, Expect{{"dotnet"}, "mobile", {".NET"}}},
        {".NET service", {{"Tool.sln", ""}, {"Tool.Api/", ""}}, Expect{{"dotnet"}, "backend", {".NET"}}},
        {"extension case ignored", {{"Shop.CSPROJ", ""}}, Expect{{"dotnet"}, "backend", {".NET"}}},
        {"dot-only name has an extension", {{".sln", ""}}, Expect{{"dotnet"}, "backend", {".NET"}}},
        {"xcode project folder", {{"App.xcodeproj/", ""}}, Expect{{"swift"}, "mobile", {"xcode/swift"}}},
        {"gradle without android", {{"build.gradle", ""}}, Expect{{"gradle", "java"}, "backend", {"gradle"}}},
        {"gradle with android", {{"settings.gradle.kts", ""}, {"app/src/main/AndroidManifest.xml", "<m/>"}},
         Expect{{"android", "gradle"}, "mobile", {"gradle"}}},
        {"flutter", {{"pubspec.yaml", "dependencies:\n  flutter:\n    sdk: flutter\n"}}, Expect{{"dart", "flutter"}, "mobile", {"pubspec.yaml"}}},
        {"maven", {{"pom.xml", ""}}, Expect{{"java", "maven"}, "backend", {"pom.xml"}}},
        {"laravel", {{"composer.json", R"({"require":{"laravel/framework":"^11"}})"}, {"index.php", ""}},
         Expect{{"laravel", "php"}, "web", {"composer.json"}}},
        {"bare php site", {{"wp-config.php", ""}}, Expect{{"php"}, "web", {"php"}}},
        {"ruby and cmake", {{"Gemfile", ""}, {"CMakeLists.txt", ""}}, Expect{{"cpp", "ruby"}, "desktop", {"Gemfile", "CMakeLists.txt"}}},
    };
    // A mismatch in whether there is an answer ends the whole test, so the rows after it do not
    // run; a mismatch in the fields lets the loop go on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FixtureTree t(c.tree);
        auto got = detect_stack(t.path());
        ASSERT_EQ(got.has_value(), c.want.has_value());
        // Rows that expect no project end here. Past this point both optionals hold a value,
        // because the assertion above has compared them.
        if (!got) continue;
        EXPECT_EQ(got->stacks, c.want->stacks);
        EXPECT_EQ(got->platform, c.want->platform);
        EXPECT_EQ(got->markers, c.want->markers);
    }
}

TEST(DetectStack, BadInputNeverHangsOrFails) {
    // A FIFO named like a manifest, a link loop and a missing folder: detection answers, reading nothing.
    FixtureTree t;
    // Opening a FIFO to read normally blocks until something opens it to write, and nothing does
    // so here: a plain open would hang the test.
    t.fifo("package.json");
    // The link points at itself, so following it ends in an error and not at a file.
    t.link("Cargo.toml", "Cargo.toml");
    auto got = detect_stack(t.path());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->markers, Names{"package.json"});  // the looping link does not exist
    // The name package.json is enough for node; only the further stacks, such as react, depend on
    // its text.
    EXPECT_EQ(got->stacks, Names{"node"});

    // A folder that does not exist gives an empty answer, not an exception.
    EXPECT_FALSE(detect_stack(t.path() / "gone"));
    // The same empty text stands for a file that is no regular one and for one that is too large,
    // so a caller cannot tell these from an empty file.
    EXPECT_EQ(read_small_text(t.path() / "package.json"), "");
}

TEST(DetectStack, SmallTextLimit) {
    // The limit itself is already too much: 524287 bytes come back whole, 524288 give an empty
    // text and not a shortened one.
    FixtureTree t{{"under", std::string(512 * 1024 - 1, 'a')}, {"at", std::string(512 * 1024, 'a')}};
    EXPECT_EQ(read_small_text(t / "under").size(), 512u * 1024 - 1);
    EXPECT_EQ(read_small_text(t / "at"), "");
}
