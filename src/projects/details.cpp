/*
 * Builds the detail view of one project: its stored record, the data of its newest scan, and
 * command suggestions drawn from marker files in its folder. Both database reads happen under one
 * lock, which is released before the disk is touched. The folder check and the task search come
 * next, and a missing folder yields an empty task list rather than an error. Suggestions are only
 * composed as command text here; nothing is run. Script names from package.json are quoted on the
 * way in, because they end up in a shell line.
 */
#include "projects/details.hpp"

#include <algorithm>

#include "core/error.hpp"
#include "core/state.hpp"
#include "projects/manifests.hpp"

namespace th::projects {

namespace fs = std::filesystem;

namespace {

// With the error_code overload, a marker that cannot be examined counts as absent instead of
// throwing.
bool exists_at(const fs::path& dir, const char* rel) {
    std::error_code ec;
    return fs::exists(dir / rel, ec);
}

// A package.json script name goes into a shell line: plain words as they are, anything else single-
// quoted, so a name with blanks or shell characters runs exactly that script.
bool is_plain_word(const std::string& s) {
    // An empty name is not plain, so shell_word() turns it into '' and it remains an argument
    // instead of vanishing from the line.
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                  c == '.' || c == ':' || c == '/' || c == '@' || c == '+' || c == '=' || c == ',' || c == '%';
        if (!ok) return false;
    }
    return true;
}

std::string shell_word(const std::string& s) {
    if (is_plain_word(s)) return s;
    std::string out = "'";
    for (char c : s) {
        // A single quote cannot be escaped inside single quotes, so the text closes the quotes,
        // adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

}  // namespace

Json quick_task_to_json(const QuickTask& t) {
    Json j = Json::object();
    j["command"] = t.command;
    j["group"] = t.group;
    j["label"] = t.label;
    return j;
}

// Note the order label, command, group: all three are strings, so swapped arguments would still
// compile.
void push_task(std::vector<QuickTask>& tasks, std::string label, std::string command, std::string group) {
    tasks.push_back(QuickTask{std::move(label), std::move(command), std::move(group)});
}

// Each marker is tested independently, so a folder holding both Cargo.toml and .git gets both
// groups. The order of the blocks is the order of the rows in the result.
std::vector<QuickTask> detect_tasks(const fs::path& dir) {
    std::vector<QuickTask> t;

    if (auto text = read_manifest_text(dir / "package.json")) {
        std::string pm = detect_package_manager(dir);
        // Added before the manifest is parsed, so a package.json with broken JSON still offers the
        // install command.
        push_task(t, "install", pm + " install", "node");
        try {
            Json root = Json::parse(*text);
            if (root.is_object()) {
                auto it = root.find("scripts");
                if (it != root.end() && it->is_object()) {
                    std::vector<std::string> names;
                    for (auto s = it->begin(); s != it->end(); ++s) names.push_back(s.key());
                    // Sorting gives a fixed row order and puts equal names side by side, which
                    // std::unique needs in order to drop them. With pm equal to pnpm, scripts
                    // "test" and "a b" give pnpm run 'a b' and then pnpm run test; the label keeps
                    // the unquoted name.
                    std::sort(names.begin(), names.end());
                    names.erase(std::unique(names.begin(), names.end()), names.end());
                    for (const auto& k : names) push_task(t, k, pm + " run " + shell_word(k), "node");
                }
            }
        } catch (const std::exception&) {
            // Not JSON: the install row alone.
        }
    }

    if (exists_at(dir, "Cargo.toml")) {
        push_task(t, "check", "cargo check", "cargo");
        push_task(t, "build", "cargo build", "cargo");
        push_task(t, "build --release", "cargo build --release", "cargo");
        push_task(t, "test", "cargo test", "cargo");
        push_task(t, "clippy", "cargo clippy", "cargo");
        push_task(t, "fmt", "cargo fmt", "cargo");
        push_task(t, "audit", "cargo audit", "cargo");
    }
    if (exists_at(dir, "src-tauri")) {
        push_task(t, "tauri dev", "npm run tauri dev", "tauri");
        push_task(t, "tauri build", "npm run tauri build", "tauri");
    }
    if (exists_at(dir, "pubspec.yaml")) {
        push_task(t, "pub get", "flutter pub get", "flutter");
        push_task(t, "analyze", "flutter analyze", "flutter");
        push_task(t, "test", "flutter test", "flutter");
        push_task(t, "build apk", "flutter build apk", "flutter");
        push_task(t, "build web", "flutter build web", "flutter");
        push_task(t, "doctor", "flutter doctor", "flutter");
    }
    if (exists_at(dir, "gradlew") || exists_at(dir, "gradlew.bat")) {
        // The wrapper script of this platform, whichever of the two the project ships.
        for (const char* goal : {"assembleDebug", "build", "test", "clean"})
            push_task(t, goal, std::string("./gradlew ") + goal, "gradle");
    }
    if (exists_at(dir, "go.mod")) {
        push_task(t, "build", "go build ./...", "go");
        push_task(t, "test", "go test ./...", "go");
        push_task(t, "vet", "go vet ./...", "go");
        push_task(t, "tidy", "go mod tidy", "go");
    }
    if (exists_at(dir, "requirements.txt")) push_task(t, "pip install", "pip install -r requirements.txt", "python");
    if (exists_at(dir, "composer.json")) push_task(t, "composer install", "composer install", "php");
    // Compose files take precedence: a plain docker build is suggested only when none of the three
    // names exists.
    if (exists_at(dir, "docker-compose.yml") || exists_at(dir, "compose.yaml") || exists_at(dir, "docker-compose.yaml")) {
        push_task(t, "compose up", "docker compose up -d", "docker");
        push_task(t, "compose down", "docker compose down", "docker");
        push_task(t, "compose ps", "docker compose ps", "docker");
        push_task(t, "compose logs", "docker compose logs --tail 200", "docker");
    } else if (exists_at(dir, "Dockerfile")) {
        push_task(t, "docker build", "docker build -t app .", "docker");
    }
    // Tests for existence rather than for a folder, because in git worktrees and submodules .git
    // is a file.
    if (exists_at(dir, ".git")) {
        push_task(t, "status", "git status", "git");
        push_task(t, "pull", "git pull", "git");
        push_task(t, "log", "git log --oneline -20", "git");
    }
    return t;
}

// Database errors and bad data are kept apart: a failing query throws, while a stored text that
// does not parse is treated like a project without scans. The text is copied out first, so the
// statement is finished before parsing begins.
std::optional<Json> latest_scan_data(SQLite::Database& db, const std::string& project_id) {
    std::string data;
    try {
        SQLite::Statement st(db, "SELECT data FROM scans WHERE project_id=?1 ORDER BY created_at DESC LIMIT 1");
        st.bind(1, project_id);
        if (!st.executeStep()) return std::nullopt;
        data = st.getColumn(0).getString();
    } catch (const SQLite::Exception& e) {
        throw AppError::db(e.what());
    }
    try {
        return Json::parse(data);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Json project_to_value(const Project& p) { return sort_keys_deep(project_to_json(p)); }

Json project_details(AppState& st, const std::string& id) {
    Project project;
    std::optional<Json> scan;
    {
        // The inner block ends the lock's life. Keeping it during the folder check and the task
        // search would make other database users wait on the disk.
        auto db = st.db.lock();
        project = get_project(db.conn(), id);
        scan = latest_scan_data(db.conn(), id);
    }
    std::error_code ec;
    // A path that is missing, unreadable or not a folder gives false here instead of an exception,
    // and the stored record is still returned.
    bool exists = fs::is_directory(project.path, ec);
    Json tasks = Json::array();
    if (exists) {
        // The lambda captures its own copy of the path, so the job does not refer to this
        // function's locals.
        auto found = st.exec.blocking([path = project.path] { return detect_tasks(path); });
        for (const auto& t : found) tasks.push_back(quick_task_to_json(t));
    }
    Json out = Json::object();
    out["exists"] = exists;
    out["project"] = project_to_value(project);
    // The scan key is present even without a scan, holding null, so readers see the same four keys
    // each time.
    out["scan"] = scan ? std::move(*scan) : Json(nullptr);
    out["tasks"] = std::move(tasks);
    return out;
}

}  // namespace th::projects
