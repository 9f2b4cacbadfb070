#pragma once
// The built program placed in a test's own folder before it is started. The program keeps its
// extensions folder beside itself when it can write there, so one started from the build folder
// would leave that folder behind in the build tree.
#include <filesystem>
#include <string>

namespace th::test {

// `dir`/tarnikhub: a hard link to the built program where the file system allows one, else a copy.
inline std::string program_in(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    fs::path exe = dir / "tarnikhub";
    std::error_code ec;
    if (fs::exists(exe, ec)) return exe.string();
    fs::create_hard_link(TH_EXE, exe, ec);
    if (ec) fs::copy_file(TH_EXE, exe, fs::copy_options::overwrite_existing);
    return exe.string();
}

}  // namespace th::test
