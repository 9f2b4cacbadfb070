// The programs run on servers, from their files under src/<folder>/remote: each passes its
// interpreter's check, and what the program embeds, and so sends, is its file without the comment
// lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "core/proc.hpp"
#include "deploy/remote/scripts.hpp"
#include "servers/remote/scripts.hpp"

using namespace th;
namespace fs = std::filesystem;

namespace {

const fs::path kSrc = fs::path(TH_SOURCE_DIR) / "src";

// Every program of a remote folder, by its path below src/.
std::vector<std::string> script_files() {
    std::vector<std::string> out;
    for (const auto& folder : fs::directory_iterator(kSrc)) {
        if (!fs::is_directory(folder.path() / "remote")) continue;
        for (const auto& e : fs::directory_iterator(folder.path() / "remote"))
            if (e.path().extension() == ".sh" || e.path().extension() == ".pl")
                out.push_back(fs::relative(e.path(), kSrc).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string text_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The text without the lines whose first character other than a blank is "#".
std::string without_comment_lines(std::string_view text) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        const size_t nl = text.find('\n', at);
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(at, end - at);
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] != '#') out += line;
        at = end;
    }
    return out;
}

}  // namespace

TEST(RemoteScripts, WhatIsSentIsTheFileWithoutItsComments) {
    const std::map<std::string, std::string_view> embedded = {
        {"deploy/remote/make_folders.sh", deploy::remote::make_folders()},
        {"deploy/remote/placer.pl", deploy::remote::placer()},
        {"deploy/remote/pm2_runs.sh", deploy::remote::pm2_runs()},
        {"deploy/remote/put.sh", deploy::remote::put()},
        {"deploy/remote/real_path.sh", deploy::remote::real_path()},
        {"deploy/remote/scan_check.sh", deploy::remote::scan_check()},
        {"deploy/remote/scan_find.sh", deploy::remote::scan_find()},
        {"deploy/remote/scan_login.sh", deploy::remote::scan_login()},
        {"deploy/remote/scan_markers.sh", deploy::remote::scan_markers()},
        {"deploy/remote/scan_path_tests.sh", deploy::remote::scan_path_tests()},
        {"deploy/remote/scan_read_markers.sh", deploy::remote::scan_read_markers()},
        {"deploy/remote/scan_root.sh", deploy::remote::scan_root()},
        {"deploy/remote/services_detect.sh", deploy::remote::services_detect()},
        {"servers/remote/probe.sh", servers::remote::probe()},
        {"servers/remote/root_paths.sh", servers::remote::root_paths()},
    };
    const std::vector<std::string> files = script_files();
    std::vector<std::string> named;
    for (const auto& [path, text] : embedded) named.push_back(path);
    EXPECT_EQ(files, named) << "every program in a remote folder is checked here";
    for (const auto& [path, text] : embedded) {
        SCOPED_TRACE(path);
        const std::string file = text_of(kSrc / path);
        EXPECT_EQ(text, without_comment_lines(file));
    }
}

TEST(RemoteScripts, EachPassesItsInterpretersCheck) {
    const std::vector<std::string> files = script_files();
    ASSERT_FALSE(files.empty());
    for (const std::string& rel : files) {
        SCOPED_TRACE(rel);
        const std::string path = (kSrc / rel).string();
        if (rel.ends_with(".pl")) {
            // -c runs the BEGIN block, which leaves with 111 where a module is missing: only a
            // compiled program says "syntax OK".
            ProcOutput out = run_with_timeout("perl", {"-c", path}, std::nullopt, std::chrono::minutes(1));
            EXPECT_EQ(out.code, 0) << out.err;
            EXPECT_NE(out.err.find("syntax OK"), std::string::npos) << out.err;
        } else {
            // POSIX sh, as a server's /bin/sh may be no more (dash here).
            ProcOutput out = run_with_timeout("/bin/sh", {"-n", path}, std::nullopt, std::chrono::minutes(1));
            EXPECT_EQ(out.code, 0) << out.err;
            EXPECT_EQ(out.err, "");
        }
    }
}
