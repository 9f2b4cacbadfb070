#include "app/instance.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "app/add_arg.hpp"
#include "app/setup.hpp"
#include "core/product.hpp"
#include "platform/exe.hpp"
#include "platform/single_instance.hpp"

namespace th::app {

namespace fs = std::filesystem;

namespace {

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return ec ? p.lexically_normal() : r;
}

void say_folder_in_use(const fs::path& data_dir) {
    std::fprintf(stderr,
                 "TarnikHub already runs on the data folder %s: open the address it printed, stop it first, or "
                 "choose another --data-dir\n",
                 data_dir.c_str());
}

}  // namespace

std::string current_dir() {
    std::error_code ec;
    auto p = fs::current_path(ec);
    return ec ? std::string() : p.string();
}

fs::path default_data_folder() {
    fs::path exe_dir;
    try {
        exe_dir = platform::current_exe().parent_path();
    } catch (...) {
    }
    return choose_data_folder(exe_dir).dir;
}

std::string guard_name_for(const fs::path& data_dir, const fs::path& desktop_dir) {
    const fs::path data = resolved(data_dir);
    if (!desktop_dir.empty() && data == resolved(desktop_dir)) return {};
    const std::string& text = data.native();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string name = "data-";
    for (unsigned int i = 0; i < 8 && i < len; ++i) name += fmt::format("{:02x}", digest[i]);
    return name;
}

DataFolderClaim claim_data_folder(const std::vector<std::string>& args, const fs::path& data_dir) {
    fs::path desktop_dir;
    try {
        desktop_dir = default_data_folder();
    } catch (...) {
    }
    DataFolderClaim claim;
    try {
        claim.guard = platform::InstanceGuard::claim_or_forward(platform::instance_dir(product::kAppId),
                                                                {args, current_dir()}, std::chrono::seconds(5),
                                                                guard_name_for(data_dir, desktop_dir));
    } catch (const std::exception& e) {
        // The data folder's own lock (lock_data_folder) still keeps a second program off the database.
        std::fprintf(stderr, "TarnikHub: single-instance guard unavailable (%s): a later launch cannot hand its --add to this one\n",
                     e.what());
        claim.proceed = true;
        return claim;
    }
    claim.proceed = claim.guard != nullptr;
    if (claim.proceed) return claim;
    if (auto folder = parse_add_arg(args)) {
        std::printf("TarnikHub already runs on the data folder %s: the folder %s was handed to it\n",
                    data_dir.c_str(), folder->c_str());
        claim.exit_code = 0;
    } else {
        say_folder_in_use(data_dir);
        claim.exit_code = 1;
    }
    return claim;
}

bool lock_data_folder(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    const fs::path lock = data_dir / "instance.lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "Failed to setup app: %s: %s\n", lock.c_str(), std::strerror(errno));
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        say_folder_in_use(data_dir);
        return false;
    }
    return true;  // held, with its descriptor, until the program ends
}

}  // namespace th::app
