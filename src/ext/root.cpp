#include "ext/root.hpp"

#include <fstream>
#include <system_error>

#include "core/state.hpp"
#include "platform/exe.hpp"
#include "platform/folders.hpp"

namespace th::ext {

namespace fs = std::filesystem;

const char* const kExtReadme =
    "TarnikHub AI extensions folder.\n"
    "\n"
    "skills/   one folder per skill, each with a SKILL.md\n"
    "plugins/  one folder per plugin, each with a plugin.json\n"
    "\n"
    "TarnikHub reads this folder each time the assistant starts a turn.\n"
    "Install and manage extensions on the Extensions page of the app.\n";

fs::path default_ext_root(const AppState& st) {
    try {
        fs::path dir = platform::current_exe().parent_path();
        if (!dir.empty()) {
            fs::path beside = dir / "3rdparty";
            if (platform::is_dir_writable(beside)) return beside;
        }
    } catch (...) {
    }
    return st.data_dir / "3rdparty";
}

void ensure_ext_root(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root / "skills", ec);
    fs::create_directories(root / "plugins", ec);
    fs::path readme = root / "README.txt";
    if (fs::exists(readme, ec) || ec) return;
    std::ofstream out(readme, std::ios::binary);
    if (out) out << kExtReadme;
}

std::optional<fs::path> ExtensionsRoot::get() const {
    std::shared_lock lk(mu_);
    return root_;
}

void ExtensionsRoot::set(fs::path root) {
    std::unique_lock lk(mu_);
    root_ = std::move(root);
}

}  // namespace th::ext
