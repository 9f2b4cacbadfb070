#pragma once
// Small file trees for tests, built from a table of relative path -> content.
//
//   FixtureTree t{{"package.json", R"({"name":"x"})"}, {"src-tauri/", ""}, {"a/b/go.mod", "module m"}};
//
// A path ending in "/" makes a folder (its content is ignored); every other path makes a file with the
// content, creating the folders above it. The tree lives in a fresh folder under the system temporary
// folder and is removed (permissions restored first) when the object goes away. TempDir, the bare
// temporary folder under it, is the one every unit test uses.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace th::test {

namespace fs = std::filesystem;

// A file's whole content, "" when it cannot be read.
inline std::string whole_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "th-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        // Canonical, so tests can compare paths the code hands back.
        root_ = fs::canonical(tmpl);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        // A test may have taken permissions away; give them back so the tree can be removed.
        fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
        restore(root_);
        fs::remove_all(root_, ec);
    }

    const fs::path& path() const { return root_; }
    std::string str() const { return root_.string(); }
    fs::path operator/(const std::string& rel) const { return root_ / rel; }

private:
    static void restore(const fs::path& dir) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) {
            if (e.is_directory(ec) && !e.is_symlink(ec)) {
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add, ec);
                restore(e.path());
            }
        }
    }
    fs::path root_;
};

class FixtureTree : public TempDir {
public:
    using Row = std::pair<std::string, std::string>;

    FixtureTree() = default;
    FixtureTree(std::initializer_list<Row> rows) { add(rows); }
    explicit FixtureTree(const std::vector<Row>& rows) { add(rows); }

    FixtureTree& add(std::initializer_list<Row> rows) { return add(std::vector<Row>(rows)); }
    FixtureTree& add(const std::vector<Row>& rows) {
        for (const auto& [rel, content] : rows) {
            if (!rel.empty() && rel.back() == '/')
                dir(rel);
            else
                file(rel, content);
        }
        return *this;
    }

    fs::path dir(const std::string& rel) const {
        fs::path p = path() / rel;
        fs::create_directories(p);
        return p;
    }

    fs::path file(const std::string& rel, const std::string& content) const {
        fs::path p = path() / rel;
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), std::streamsize(content.size()));
        if (!out) throw std::runtime_error("cannot write fixture file " + p.string());
        return p;
    }

    // A symbolic link at rel pointing at target (taken as given: relative targets resolve from the link).
    fs::path link(const std::string& rel, const fs::path& target) const {
        fs::path p = path() / rel;
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        fs::create_symlink(target, p);
        return p;
    }

    fs::path fifo(const std::string& rel) const {
        fs::path p = path() / rel;
        if (p.has_parent_path()) fs::create_directories(p.parent_path());
        if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        return p;
    }
};

}  // namespace th::test
