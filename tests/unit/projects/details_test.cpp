/*
 * Checks the quick tasks derived from marker files in a folder, and the project_get answer that
 * joins the stored project with those tasks, the folder's existence and a scan. The first test
 * calls detect_tasks directly on small fixture trees. The second goes through RegistryApp commands
 * and changes the disk and the scans table between calls, so its steps depend on their order and
 * share one project id.
 */
#include "projects/details.hpp"

#include <gtest/gtest.h>

#include "registry_support.hpp"

using namespace th;
using namespace th::projects;
using th::test::FixtureTree;
using th::test::RegistryApp;

namespace {

// "group:label=command" per task, compact to compare whole lists.
std::vector<std::string> rows(const std::vector<QuickTask>& tasks) {
    std::vector<std::string> out;
    // The given order is kept, so comparing two lists also checks the order of the tasks.
    for (const auto& t : tasks) out.push_back(t.group + ":" + t.label + "=" + t.command);
    return out;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(QuickActions, FromMarkers) {
    const Lines cargo = {"cargo:check=cargo check",   "cargo:build=cargo build",   "cargo:build --release=cargo build --release",
                         "cargo:test=cargo test",     "cargo:clippy=cargo clippy", "cargo:fmt=cargo fmt",
                         "cargo:audit=cargo audit"};
    // Appends the lists in argument order, which lets the shared cargo rows stand in front of the
    // rows of other markers.
    auto join = [](std::initializer_list<Lines> parts) {
        Lines out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // Within node, install comes first and the scripts follow by name, so test and dev in the file
    // give dev, then test. A script name with a space is wrapped in single quotes; in it's the
    // quote is closed, an escaped one added and the quoting reopened, while build:prod stays bare.
    // Without a lock file the manager is npm, and unusable scripts cost only the run rows, not
    // install.
    struct Case {
        const char* what;
        std::vector<FixtureTree::Row> tree;
        Lines want;
    } cases[] = {
        {"empty", {}, {}},
        {"scripts sorted, package manager from the lock file",
         {{"package.json", R"({"scripts":{"test":"jest","dev":"vite"}})"}, {"pnpm-lock.yaml", ""}},
         {"node:install=pnpm install", "node:dev=pnpm run dev", "node:test=pnpm run test"}},
        {"script names that are not plain words are quoted",
         {{"package.json", R"({"scripts":{"build:prod":"x","my test":"y","it's":"z"}})"}},
         {"node:install=npm install", "node:build:prod=npm run build:prod", "node:it's=npm run 'it'\\''s'",
          "node:my test=npm run 'my test'"}},
        {"invalid package.json keeps install", {{"package.json", "{oops"}}, {"node:install=npm install"}},
        {"scripts not an object", {{"package.json", R"({"scripts":[1]})"}, {"yarn.lock", ""}}, {"node:install=yarn install"}},
        {"compose wins over Dockerfile",
         {{"docker-compose.yml", ""}, {"Dockerfile", ""}},
         {"docker:compose up=docker compose up -d", "docker:compose down=docker compose down",
          "docker:compose ps=docker compose ps", "docker:compose logs=docker compose logs --tail 200"}},
        {"Dockerfile alone", {{"Dockerfile", ""}}, {"docker:docker build=docker build -t app ."}},
        {"gradle wrapper of this platform, from the Windows script",
         {{"gradlew.bat", ""}},
         {"gradle:assembleDebug=./gradlew assembleDebug", "gradle:build=./gradlew build", "gradle:test=./gradlew test",
          "gradle:clean=./gradlew clean"}},
        {"gradle wrapper of this platform, from the shell script",
         {{"gradlew", ""}},
         {"gradle:assembleDebug=./gradlew assembleDebug", "gradle:build=./gradlew build", "gradle:test=./gradlew test",
          "gradle:clean=./gradlew clean"}},
        {"cargo, tauri, git in table order",
         {{"Cargo.toml", ""}, {"src-tauri/", ""}, {".git/", ""}},
         join({cargo,
               {"tauri:tauri dev=npm run tauri dev", "tauri:tauri build=npm run tauri build", "git:status=git status",
                "git:pull=git pull", "git:log=git log --oneline -20"}})},
        {"flutter, go, python, php",
         {{"pubspec.yaml", ""}, {"go.mod", ""}, {"requirements.txt", ""}, {"composer.json", ""}},
         {"flutter:pub get=flutter pub get", "flutter:analyze=flutter analyze", "flutter:test=flutter test",
          "flutter:build apk=flutter build apk", "flutter:build web=flutter build web", "flutter:doctor=flutter doctor",
          "go:build=go build ./...", "go:test=go test ./...", "go:vet=go vet ./...", "go:tidy=go mod tidy",
          "python:pip install=pip install -r requirements.txt", "php:composer install=composer install"}},
    };
    for (const auto& c : cases) {
        // All cases share one expectation, so the trace is what tells which of them failed.
        SCOPED_TRACE(c.what);
        FixtureTree t(c.tree);
        EXPECT_EQ(rows(detect_tasks(t.path())), c.want);
    }
}

TEST(ProjectGet, DetailsAndScan) {
    RegistryApp app;
    FixtureTree t{{"app/go.mod", ""}, {"app/.git/", ""}};
    const std::string id = app.ok("project_add_folder", {{"path", t.str() + "/app"}})["id"];

    Json got = app.ok("project_get", {{"id", id}});
    EXPECT_EQ(got["exists"], true);
    EXPECT_TRUE(got["scan"].is_null());
    // Seven is four go tasks (build, test, vet, tidy) plus three git tasks (status, pull, log),
    // with go first.
    EXPECT_EQ(got["tasks"].size(), 7u);
    EXPECT_EQ(got["tasks"][0].dump(), R"({"command":"go build ./...","group":"go","label":"build"})");
    std::vector<std::string> keys;
    for (auto it = got["project"].begin(); it != got["project"].end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Fixes the size of the project object, so adding or dropping a field in the answer has to be
    // matched here.
    EXPECT_EQ(keys.size(), 17u);
    EXPECT_EQ(got["project"]["id"], id);

    // Two scans of the same project, where s2 has the later created_at and is also inserted last;
    // its data is what the next answer must carry.
    app.exec_sql("INSERT INTO scans (id,project_id,created_at,data) VALUES ('s1','" + id +
                 "','2026-01-01T00:00:00+00:00','{\"n\":1}'), ('s2','" + id + "','2026-01-02T00:00:00+00:00','{\"n\":2}')");
    // Deleting the folder does not remove the stored project: the command still succeeds, with
    // exists false and no tasks, and the scan is still returned.
    std::filesystem::remove_all(t / "app");
    got = app.ok("project_get", {{"id", id}});
    EXPECT_EQ(got["exists"], false);
    EXPECT_EQ(got["tasks"], Json::array());
    EXPECT_EQ(got["scan"], Json({{"n", 2}}));

    app.exec_sql("INSERT INTO scans (id,project_id,created_at,data) VALUES ('s3','" + id +
                 "','2026-01-03T00:00:00+00:00','not json')");
    // The newest row does not parse, and the answer is a null scan, neither an error nor a return
    // to the readable s2.
    EXPECT_TRUE(app.ok("project_get", {{"id", id}})["scan"].is_null());
    EXPECT_EQ(app.err("project_get", {{"id", "nope"}}), "project not found");
}
