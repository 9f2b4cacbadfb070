/*
 * Recognises the technologies in a project folder by testing for fixed marker files and searching
 * a few small manifests for known names. detect_stack runs its numbered rules in order, and they
 * share one Collect, into which they drop stacks, platform candidates and markers. At the end the
 * markers decide whether there is a result, and the best-ranked candidate becomes the platform.
 * Manifest texts come through read_small_text, which gives an empty string for a file it cannot
 * accept, so an unreadable manifest still counts as present but matches no names.
 */
#include "projects/stack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>

#include "core/text.hpp"

namespace th::projects {

namespace fs = std::filesystem;

namespace {

// The limit is exclusive: a file of 524,287 bytes is read, one of 524,288 is refused.
constexpr std::size_t kSmallTextLimit = 512 * 1024;

// The error_code overload keeps exists() from throwing, so a path that cannot be checked counts as
// absent. Links are followed and folders count too, which the src-tauri rule relies on.
bool present_at(const fs::path& dir, std::string_view rel) {
    std::error_code ec;
    return fs::exists(dir / rel, ec);
}

// Works on bytes without the locale, so multi-byte UTF-8 characters pass through unchanged.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Scratch state of one detect_stack call. The set sorts and deduplicates the stacks; candidates
// may repeat, since the final step just asks whether a word is among them.
struct Collect {
    std::set<std::string> stacks;  // std::string compares by bytes
    std::vector<std::string> candidates;
    std::vector<std::string> markers;

    void stack(std::string s) { stacks.insert(std::move(s)); }
    void candidate(std::string s) { candidates.push_back(std::move(s)); }
    void marker(std::string s) { markers.push_back(std::move(s)); }
};

// The needle is compared case-sensitively and as a plain substring of the manifest, not as a
// parsed dependency name.
struct TextRule {
    std::string_view needle, stack, candidate;
};

// The size must match the rows: a missing row would be filled with empty strings, and an empty
// needle is found in every text. Row order has no effect, since each row is tested by itself and
// the platform is ranked later.
constexpr std::array<TextRule, 9> kCargoRules{{
    {"egui", "egui", "desktop"},
    {"iced", "iced", "desktop"},
    {"slint", "slint", "desktop"},
    {"actix-web", "actix", "backend"},
    {"axum", "axum", "backend"},
    {"rocket", "rocket", "backend"},
    {"leptos", "leptos", "web"},
    {"yew", "yew", "web"},
    {"dioxus", "dioxus", "desktop"},
}};

struct PackageRule {
    std::string_view package;
    bool scope;  // matches every package of the scope: no closing quote
    std::string_view stack, candidate;
};

// Several rows may fire for one package.json. An empty candidate, as for typescript, adds the
// stack without a say in the platform.
constexpr std::array<PackageRule, 20> kPackageRules{{
    {"react-native", false, "react-native", "mobile"},
    {"expo", false, "expo", "mobile"},
    {"@ionic/", true, "ionic", "mobile"},
    {"@capacitor/", true, "capacitor", "mobile"},
    {"electron", false, "electron", "desktop"},
    {"@tauri-apps/", true, "tauri", "desktop"},
    {"next", false, "nextjs", "web"},
    {"nuxt", false, "nuxt", "web"},
    {"@angular/core", false, "angular", "web"},
    {"svelte", false, "svelte", "web"},
    {"vue", false, "vue", "web"},
    {"react", false, "react", "web"},
    {"vite", false, "vite", "web"},
    {"astro", false, "astro", "web"},
    {"@remix-run/", true, "remix", "web"},
    {"express", false, "express", "backend"},
    {"fastify", false, "fastify", "backend"},
    {"@nestjs/core", false, "nestjs", "backend"},
    {"koa", false, "koa", "backend"},
    {"typescript", false, "typescript", ""},
}};

// Strongest first. A manifest naming both electron and react yields the candidates desktop and
// web, and desktop wins. A candidate word missing from this list could not become the platform.
constexpr std::array<std::string_view, 5> kPlatformRank{"mobile", "desktop", "web", "backend", "library"};

}  // namespace

// Takes one sequence per pass: the lead byte fixes the length and narrows the range of the second
// byte, where overlong and out-of-range forms show; later bytes just need to be 80 to BF.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0, n = s.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        // C0 and C1 are left out because they could only encode ASCII in two bytes.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // E0 followed by less than A0 would spell a code point below U+0800, which fits in two
            // bytes.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            // Below 90 the value would fit in three bytes.
            if (c == 0xF0) lo = 0x90;
            // F4 90 80 80 would be U+110000, one past the last code point.
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Must come before the continuation bytes are read, or a sequence cut off at the end would
        // index past the view.
        if (i + len > n) return false;
        auto c1 = static_cast<unsigned char>(s[i + 1]);
        if (c1 < lo || c1 > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            auto ck = static_cast<unsigned char>(s[i + k]);
            if (ck < 0x80 || ck > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

std::string read_small_text(const fs::path& file) {
    // Non-blocking open and a regular-file check on the open descriptor: a FIFO or device must never
    // hold up detection, and the size cap is checked on what was actually opened.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat sb {};
    std::string out;
    bool ok = ::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && std::size_t(sb.st_size) < kSmallTextLimit;
    if (ok) {
        out.resize(std::size_t(sb.st_size));
        std::size_t got = 0;
        // Read one byte past the size seen, to notice a file that grew past the cap meanwhile.
        char extra[1];
        while (got < out.size()) {
            ssize_t r = ::read(fd, out.data() + got, out.size() - got);
            if (r < 0) {
                ok = false;
                break;
            }
            // The file shrank after fstat; what was read is kept.
            if (r == 0) break;
            got += std::size_t(r);
        }
        // Drops the zero bytes left from the first resize, which would otherwise pass as valid
        // UTF-8.
        out.resize(got);
        if (ok && got == std::size_t(sb.st_size)) {
            ssize_t r;
            while ((r = ::read(fd, extra, 1)) > 0) {
                out.push_back(extra[0]);
                if (out.size() >= kSmallTextLimit) {
                    ok = false;
                    break;
                }
            }
            if (r < 0) ok = false;
        }
    }
    ::close(fd);
    if (!ok || !is_valid_utf8(out)) return {};
    return out;
}

std::vector<std::string> dir_entry_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // A listing that breaks off midway keeps the names gathered so far.
        if (ec) break;
        names.push_back(lossy_utf8(it->path().filename().native()));
    }
    return names;
}

bool has_entry_with_extension(const fs::path& dir, std::initializer_list<std::string_view> exts) {
    for (const auto& name : dir_entry_names(dir)) {
        // "archive.tar.gz" gives "gz" and "App.SLN" gives "sln"; a name such as ".sln" counts as
        // well.
        auto dot = name.rfind('.');
        if (dot == std::string::npos) continue;
        std::string ext = ascii_lower(name.substr(dot + 1));
        for (auto e : exts)
            if (ext == ascii_lower(std::string(e))) return true;
    }
    return false;
}

std::optional<StackInfo> detect_stack(const fs::path& dir) {
    Collect c;

    // 1. Rust, with what Cargo.toml mentions.
    if (present_at(dir, "Cargo.toml")) {
        c.marker("Cargo.toml");
        c.stack("rust");
        std::string text = read_small_text(dir / "Cargo.toml");
        if (contains(text, "tauri")) {
            c.stack("tauri");
            c.candidate("desktop");
        }
        for (const auto& r : kCargoRules) {
            if (contains(text, r.needle)) {
                c.stack(std::string(r.stack));
                c.candidate(std::string(r.candidate));
            }
        }
        // library ranks last, so a [lib] crate that also names axum still ends up as backend.
        if (contains(text, "[lib]") && !present_at(dir, "src/main.rs")) c.candidate("library");
    }

    // 2. A Tauri shell folder.
    if (present_at(dir, "src-tauri")) {
        c.marker("src-tauri");
        c.stack("tauri");
        c.candidate("desktop");
    }

    // 3. Node, with the packages package.json names (quoted, anywhere in the file).
    if (present_at(dir, "package.json")) {
        c.marker("package.json");
        c.stack("node");
        std::string text = read_small_text(dir / "package.json");
        for (const auto& r : kPackageRules) {
            // The opening quote pins the start of the name and the closing quote its end: "react"
            // is not found in "preact" or "react-native", while a scope such as @ionic/ matches
            // "@ionic/react".
            std::string needle = "\"" + std::string(r.package);
            if (!r.scope) needle += "\"";
            if (contains(text, needle)) {
                c.stack(std::string(r.stack));
                if (!r.candidate.empty()) c.candidate(std::string(r.candidate));
            }
        }
    }

    // 4. Dart / Flutter.
    if (present_at(dir, "pubspec.yaml")) {
        c.marker("pubspec.yaml");
        c.stack("dart");
        if (contains(read_small_text(dir / "pubspec.yaml"), "flutter")) {
            c.stack("flutter");
            c.candidate("mobile");
        }
    }

    // 5. Gradle: Android when a manifest is where the plugin expects it.
    if (present_at(dir, "build.gradle") || present_at(dir, "build.gradle.kts") || present_at(dir, "settings.gradle") ||
        present_at(dir, "settings.gradle.kts")) {
        c.marker("gradle");
        c.stack("gradle");
        if (present_at(dir, "app/src/main/AndroidManifest.xml") || present_at(dir, "src/main/AndroidManifest.xml")) {
            c.stack("android");
            c.candidate("mobile");
        } else {
            c.stack("java");
            c.candidate("backend");
        }
    }

    // 6. Maven.
    if (present_at(dir, "pom.xml")) {
        c.marker("pom.xml");
        c.stack("maven");
        c.stack("java");
        c.candidate("backend");
    }

    // 7. Xcode / Swift.
    if (has_entry_with_extension(dir, {"xcodeproj", "xcworkspace"}) || present_at(dir, "Package.swift")) {
        c.marker("xcode/swift");
        c.stack("swift");
        c.candidate("mobile");
    }

    // 8. .NET, the kind read off the entry names.
    if (has_entry_with_extension(dir, {"csproj", "sln", "fsproj"})) {
        c.marker(".NET");
        c.stack("dotnet");
        // Names are joined with spaces so that a search word cannot arise across two neighbouring
        // names.
        std::string joined;
        for (const auto& n : dir_entry_names(dir)) {
            if (!joined.empty()) joined += ' ';
            joined += n;
        }
        joined = ascii_lower(std::move(joined));
        if (contains(joined, "maui") || contains(joined, "xamarin"))
            c.candidate("mobile");
        else if (contains(joined, "wpf") || contains(joined, "winforms") || contains(joined, "desktop"))
            c.candidate("desktop");
        else
            c.candidate("backend");
    }

    // 9. Go.
    if (present_at(dir, "go.mod")) {
        c.marker("go.mod");
        c.stack("go");
        c.candidate("backend");
    }

    // 10. Python, the framework read off requirements.txt and pyproject.toml.
    if (present_at(dir, "pyproject.toml") || present_at(dir, "requirements.txt") || present_at(dir, "setup.py") ||
        present_at(dir, "Pipfile")) {
        c.marker("python");
        c.stack("python");
        // setup.py and Pipfile trigger the rule but are not read; a missing file adds an empty
        // string.
        std::string text =
            ascii_lower(read_small_text(dir / "requirements.txt") + read_small_text(dir / "pyproject.toml"));
        if (contains(text, "django")) {
            c.stack("django");
            c.candidate("web");
        } else if (contains(text, "flask") || contains(text, "fastapi")) {
            c.stack(contains(text, "fastapi") ? "fastapi" : "flask");
            c.candidate("backend");
        } else if (contains(text, "pyqt") || contains(text, "pyside") || contains(text, "tkinter") ||
                   contains(text, "kivy")) {
            c.candidate("desktop");
        }
    }

    // 11. PHP with Composer, else a bare PHP site.
    if (present_at(dir, "composer.json")) {
        c.marker("composer.json");
        c.stack("php");
        if (contains(read_small_text(dir / "composer.json"), "laravel/framework")) c.stack("laravel");
        c.candidate("web");
    } else if (present_at(dir, "wp-config.php") || present_at(dir, "index.php")) {
        c.marker("php");
        c.stack("php");
        c.candidate("web");
    }

    // 12. Ruby.
    if (present_at(dir, "Gemfile")) {
        c.marker("Gemfile");
        c.stack("ruby");
        c.candidate("web");
    }

    // 13. CMake.
    if (present_at(dir, "CMakeLists.txt")) {
        c.marker("CMakeLists.txt");
        c.stack("cpp");
        c.candidate("desktop");
    }

    // 14. A plain static site, only when nothing else was recognised.
    if (c.stacks.empty() && present_at(dir, "index.html")) {
        c.marker("index.html");
        c.stack("static-web");
        c.candidate("web");
    }

    // 15. Docker adds a stack but never makes a folder a project by itself.
    if (present_at(dir, "Dockerfile") || present_at(dir, "docker-compose.yml") || present_at(dir, "docker-compose.yaml") ||
        present_at(dir, "compose.yaml"))
        c.stack("docker");

    // Docker adds no marker, so a folder holding just a Dockerfile gives no result.
    if (c.markers.empty()) return std::nullopt;

    StackInfo info;
    info.stacks.assign(c.stacks.begin(), c.stacks.end());
    info.markers = std::move(c.markers);
    // Stays when no rule offered a candidate, as for a Dart package without Flutter.
    info.platform = "unknown";
    for (auto word : kPlatformRank) {
        if (std::find(c.candidates.begin(), c.candidates.end(), word) != c.candidates.end()) {
            info.platform = std::string(word);
            break;
        }
    }
    return info;
}

}  // namespace th::projects
