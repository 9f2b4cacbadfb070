#include "bridge/typed_path.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/error.hpp"
#include "core/error_codes.hpp"

namespace th::bridge {

namespace fs = std::filesystem;

void check_typed_path(const std::string& path, bool directory) {
    auto fail = [&](std::string_view code) { return error_code(code, path); };
    if (path.empty() || path.find('\0') != std::string::npos) throw fail(codes::PATH_INVALID);
    const fs::path p(path);
    if (!p.is_absolute()) throw fail(codes::PATH_NOT_ABSOLUTE);
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) throw fail(codes::PATH_MISSING);
        if (ec == std::errc::filename_too_long) throw fail(codes::PATH_INVALID);
        // a folder on the way that may not be entered, or another refusal of the system
        throw fail(codes::PATH_UNREADABLE);
    }
    if (!fs::exists(st)) throw fail(codes::PATH_MISSING);
    const bool is_dir = fs::is_directory(st);
    if (directory && fs::is_regular_file(st)) throw fail(codes::PATH_IS_FILE);
    if (!directory && is_dir) throw fail(codes::PATH_IS_FOLDER);
    if (!is_dir && !fs::is_regular_file(st)) throw fail(codes::PATH_NOT_FILE);
    if (is_dir) {
        fs::directory_iterator it(p, ec);
        if (ec) throw fail(codes::PATH_UNREADABLE);
    } else {
        // A regular file: opening it does not wait, as a pipe's opening would.
        std::ifstream in(p, std::ios::binary);
        if (!in) throw fail(codes::PATH_UNREADABLE);
    }
}

}  // namespace th::bridge
