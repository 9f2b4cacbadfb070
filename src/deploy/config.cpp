/*
 * Works out which server and folder a project deploys to and which local folder it uploads from.
 * Resolving only fills in the settings, validating looks only at their text, and the local folder
 * step checks the disk. None of these steps calls another, so resolving a config does not validate
 * it.
 */
#include "deploy/config.hpp"

#include <array>
#include <vector>

#include "core/error.hpp"
#include "core/error_codes.hpp"
#include "core/text.hpp"

namespace th::deploy {

namespace fs = std::filesystem;

namespace {

// Compared with the whole normalized path: "/etc/" and "/srv/../etc" both become "/etc" and are
// refused, while "/var/www" passes.
constexpr std::array<std::string_view, 10> kRefusedRoots = {"/",     "/etc", "/usr", "/bin",  "/boot",
                                                            "/root", "/var", "/home", "/lib", "/sbin"};

// The path as the server will read it: "//" collapsed, "." dropped, ".." taking off one folder.
std::string lexically_normal(std::string_view path) {
    std::vector<std::string_view> segs;
    std::size_t i = 0;
    // The `<=` gives a trailing "/" one last empty segment, which is dropped; `j + 1` then passes
    // the end and stops the loop.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view seg = path.substr(i, j - i);
        if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
        } else if (!seg.empty() && seg != ".") {
            segs.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (auto s : segs) out.append("/").append(s);
    return out.empty() ? "/" : out;
}

}  // namespace

DeployConfig resolve_deploy_config(const projects::Project& project) {
    DeployConfig c = project.deploy.value_or(DeployConfig{});
    // Each field falls back by itself, so a saved server can pair with the pinned folder.
    if (c.server_id.empty()) c.server_id = project.server_id.value_or("");
    if (c.remote_path.empty()) c.remote_path = project.remote_path;
    if (c.server_id.empty() || c.remote_path.empty()) throw error_code(codes::NO_DEPLOY_CONFIG);
    return c;
}

void validate_deploy_config(const DeployConfig& config) {
    ensure_single_line(config.remote_path, "remote path");
    // Must come before the next check, which reads the first character.
    if (config.remote_path.empty()) throw error_msg("invalid remote path");
    if (config.remote_path[0] != '/') throw error_code(codes::REMOTE_PATH_ABSOLUTE);
    std::string norm = lexically_normal(config.remote_path);
    for (auto root : kRefusedRoots)
        if (norm == root) throw error_code(codes::REMOTE_PATH_DANGEROUS);
    if (config.local_subdir.find("..") != std::string::npos) throw error_msg("invalid local folder");
}

std::string resolve_remote_path(std::string_view base, std::string_view path) {
    if (!path.empty() && path[0] == '/') return std::string(path);
    std::vector<std::string_view> segs;
    auto split = [](std::string_view s, auto&& each) {
        std::size_t i = 0;
        while (i <= s.size()) {
            std::size_t j = s.find('/', i);
            if (j == std::string_view::npos) j = s.size();
            each(s.substr(i, j - i));
            i = j + 1;
        }
    };
    split(base, [&](std::string_view seg) {
        if (!seg.empty()) segs.push_back(seg);
    });
    // A ".." may also take off segments of `base`: "/srv/app" with "../x/./y" gives "/srv/x/y".
    split(path, [&](std::string_view seg) {
        if (seg.empty() || seg == ".") return;
        if (seg == "..") {
            if (!segs.empty()) segs.pop_back();
        } else {
            segs.push_back(seg);
        }
    });
    std::string out = "/";
    for (std::size_t k = 0; k < segs.size(); ++k) {
        if (k) out += '/';
        out.append(segs[k]);
    }
    return out;
}

fs::path deploy_local_folder(const projects::Project& project, const DeployConfig& config) {
    fs::path root(project.path);
    fs::path folder = root;
    if (!trim_unicode(config.local_subdir).empty()) {
        // Leading slashes must go, because joining an absolute path with `/` would replace `root`
        // altogether.
        std::string_view sub = config.local_subdir;
        while (!sub.empty() && sub.front() == '/') sub.remove_prefix(1);
        while (!sub.empty() && sub.back() == '/') sub.remove_suffix(1);
        folder = root / fs::path(sub);
    }
    std::error_code ec;
    // With `ec` a failed lookup returns false instead of throwing, so it is reported as a missing
    // folder too.
    if (!fs::is_directory(folder, ec)) throw error_code(codes::LOCAL_FOLDER_MISSING, folder.string());
    if (folder != root) {
        // A subfolder that is a link (or lies under one) must not carry the upload outside the project.
        std::error_code ec_root, ec_folder;
        fs::path real_root = fs::canonical(root, ec_root);
        fs::path real = fs::canonical(folder, ec_folder);
        // Both paths have their links resolved, so a plain comparison is enough: with root "/p", a
        // link to "/srv/x" gives "../srv/x" and is refused. The empty check must precede reading
        // the first element.
        auto rel = real.lexically_relative(real_root);
        if (ec_root || ec_folder || rel.empty() || *rel.begin() == "..") throw error_msg("invalid local folder");
    }
    return folder;
}

}  // namespace th::deploy
