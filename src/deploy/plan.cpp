#include "deploy/plan.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <future>
#include <optional>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/ordered_pipeline.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/walker.hpp"
#include "deploy/config.hpp"

namespace th::deploy {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 7> kBuiltinExcludes = {".git",      "node_modules", "target", ".DS_Store",
                                                              "Thumbs.db", ".idea",        ".vscode"};

struct HashItem {
    const std::string* rel;
    const fs::path* path;
    std::optional<std::string> hash;
};

struct HashScratch {
    std::array<unsigned char, 8192> buf;
};

std::optional<std::string> sha256_file(const fs::path& path, HashScratch& s) {
    // A link put in place after the walk must not send what it points at.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    while (ok) {
        ssize_t n = ::read(fd, s.buf.data(), s.buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = EVP_DigestUpdate(ctx.get(), s.buf.data(), static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return std::nullopt;
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

// sha256sum writes a name holding a backslash or a line break escaped, and marks the line with a
// leading backslash.
std::string unescape_name(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            char n = s[i + 1];
            if (n == '\\' || n == 'n' || n == 'r') {
                out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : '\\');
                ++i;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

Json DeployPlan::to_json() const {
    Json j = Json::object();
    j["upload"] = upload;
    j["delete"] = del;
    j["unchanged"] = unchanged;
    j["localRoot"] = local_root;
    j["remoteRoot"] = remote_root;
    j["uploadBytes"] = upload_bytes;
    return j;
}

void emit_deploy_progress(AppState& st, const std::string& deploy_id, std::string_view phase, std::string message,
                          uint64_t current, uint64_t total) {
    Json p = Json::object();
    p["deployId"] = deploy_id;
    p["phase"] = phase;
    p["message"] = std::move(message);
    p["current"] = current;
    p["total"] = total;
    try {
        st.events.emit("deploy-progress", p);
    } catch (...) {
    }
}

LocalFiles walk_local_files(const fs::path& folder, const std::vector<std::string>& excludes) {
    walk::Options opts;
    opts.hidden = true;
    opts.git_ignore = true;
    opts.git_exclude = true;
    opts.git_global = true;
    opts.require_git = true;
    opts.dot_ignore = true;
    auto add = [&](std::string_view raw) {
        std::string p(trim_unicode(raw));
        if (p.empty()) return;
        if (auto why = walk::glob_error(p)) throw error_msg(fmt::format("exclude {}: {}", p, *why));
        opts.overrides.push_back("!" + p);
        opts.overrides.push_back("!" + p + "/**");
    };
    for (auto p : kBuiltinExcludes) add(p);
    for (const auto& p : excludes) add(p);
    LocalFiles files;
    walk::walk(folder, opts, [&](const walk::Entry& e) {
        if (!e.is_file || e.is_symlink) return true;
        // The walker's paths are "/"-separated already; a backslash is part of a name here.
        std::string rel = lossy_utf8(e.rel);
        std::error_code ec;
        uint64_t size = fs::file_size(e.path, ec);
        files[std::move(rel)] = LocalFile{e.path, ec ? 0 : size};
        return true;
    });
    return files;
}

Hashes hash_local_files(const std::vector<std::pair<std::string, fs::path>>& files) {
    Hashes out;
    OrderedPipeline<HashItem, HashScratch> pipe(
        [](HashItem& it, HashScratch& s) { it.hash = sha256_file(*it.path, s); },
        [&](std::vector<HashItem>& done) {
            for (auto& it : done)
                if (it.hash) out.emplace(*it.rel, std::move(*it.hash));
        });
    constexpr std::size_t kBatch = 32;
    std::vector<HashItem> batch;
    for (const auto& [rel, path] : files) {
        batch.push_back({&rel, &path, std::nullopt});
        if (batch.size() == kBatch) pipe.submit(std::exchange(batch, {}));
    }
    if (!batch.empty()) pipe.submit(std::move(batch));
    pipe.finish();
    return out;
}

bool matches_exclude(std::string_view path, std::string_view pattern) {
    if (pattern.empty()) return false;
    std::string folder = std::string(pattern) + "/";
    return path.substr(0, folder.size()) == folder || path.find("/" + folder) != std::string_view::npos ||
           path == pattern;
}

std::string remote_listing_command(std::string_view remote_path) {
    return fmt::format(
        "cd {} 2>/dev/null && find . -type f -not -path './.git/*' -not -path './node_modules/*' -print0 | xargs -0 "
        "-r sha256sum",
        servers::shell_quote(remote_path));
}

Hashes parse_remote_listing(std::string_view listing) {
    Hashes out;
    for (std::string_view line : split_lines(listing)) {
        std::size_t sep = line.find("  ");
        if (sep == std::string_view::npos) continue;
        std::string_view hash = line.substr(0, sep);
        std::string_view name = line.substr(sep + 2);
        std::string path;
        if (!hash.empty() && hash[0] == '\\') {
            hash.remove_prefix(1);
            path = unescape_name(name);
        } else {
            path.assign(name);
        }
        std::size_t cut = 0;
        while (path.compare(cut, 2, "./") == 0) cut += 2;
        out.insert_or_assign(path.substr(cut), std::string(hash));
    }
    return out;
}

DeployPlan make_plan(AppState& st, const std::shared_ptr<servers::SshSession>& session,
                     const projects::Project& project, const DeployConfig& config,
                     std::chrono::milliseconds listing_limit, std::string& log) {
    fs::path folder = deploy_local_folder(project, config);
    DeployPlan plan;
    plan.files = st.exec.blocking([&] { return walk_local_files(folder, config.excludes); });

    // The server hashes its side while this one hashes the local side.
    auto listing = std::async(std::launch::async, [&] {
        return servers::exec_as_root(session, remote_listing_command(config.remote_path), listing_limit);
    });
    Hashes local;
    try {
        std::vector<std::pair<std::string, fs::path>> items;
        items.reserve(plan.files.size());
        for (const auto& [rel, f] : plan.files) items.emplace_back(rel, f.path);
        local = st.exec.blocking([&] { return hash_local_files(items); });
    } catch (...) {
        listing.wait();
        throw;
    }
    Hashes remote = parse_remote_listing(listing.get().stdout_text);

    for (const auto& [rel, f] : plan.files) {
        auto l = local.find(rel);
        auto r = remote.find(rel);
        if (l != local.end() && r != remote.end() && l->second == r->second) {
            ++plan.unchanged;
        } else {
            plan.upload.push_back(rel);
            plan.upload_bytes += f.size;
        }
    }
    if (config.delete_extra) {
        for (const auto& [rel, hash] : remote) {
            if (plan.files.count(rel)) continue;
            bool keep = false;
            for (auto p : kBuiltinExcludes) keep = keep || matches_exclude(rel, p);
            for (const auto& p : config.excludes) keep = keep || matches_exclude(rel, p);
            if (!keep) plan.del.push_back(rel);
        }
    }
    // Both come from ordered maps: already in byte order.
    plan.local_root = folder.string();
    plan.remote_root = config.remote_path;
    log += fmt::format("plan: {} upload, {} delete, {} unchanged\n", plan.upload.size(), plan.del.size(),
                       plan.unchanged);
    return plan;
}

}  // namespace th::deploy
