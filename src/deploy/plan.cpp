#include "deploy/plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cerrno>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/ordered_pipeline.hpp"
#include "core/state.hpp"
#include "core/text.hpp"
#include "core/walker.hpp"
#include "deploy/config.hpp"
#include "deploy/remote/scripts.hpp"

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
    auto shown = [](const std::vector<std::string>& paths) {
        Json a = Json::array();
        for (const auto& p : paths) a.push_back(lossy_utf8(p));
        return a;
    };
    Json j = Json::object();
    j["upload"] = shown(upload);
    j["delete"] = shown(del);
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
    p["message"] = lossy_utf8(message);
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
    // Each file's size and mode are read on a few threads while the walk goes on: one look at a file
    // costs several times what the walk spends on it.
    struct Unread {};
    OrderedPipeline<LocalFile*, Unread> stat(
        [](LocalFile*& f, Unread&) {
            struct stat sb {};
            if (::lstat(f->path.c_str(), &sb) != 0) return;
            f->size = static_cast<uint64_t>(sb.st_size);
            f->mode = static_cast<uint32_t>(sb.st_mode & 0777);
        },
        [](std::vector<LocalFile*>&) {});
    std::vector<LocalFile*> batch;
    walk::walk(folder, opts, [&](const walk::Entry& e) {
        if (!e.is_file || e.is_symlink) return true;
        // The walker's paths are "/"-separated already; a backslash is part of a name here, and the
        // name's bytes stay as they are, UTF-8 or not.
        batch.push_back(&(files[e.rel] = LocalFile{e.path, 0, 0644}));
        if (batch.size() == 256) stat.submit(std::exchange(batch, {}));
        return true;
    });
    if (!batch.empty()) stat.submit(std::move(batch));
    stat.finish();
    return files;
}

namespace {

// Hashes files on several threads as they are added; `finish` gives the hashes of those it could read.
class LocalHasher {
  public:
    LocalHasher()
        : pipe_([](HashItem& it, HashScratch& s) { it.hash = sha256_file(*it.path, s); },
                [this](std::vector<HashItem>& done) {
                    for (auto& it : done)
                        if (it.hash) out_.emplace(*it.rel, std::move(*it.hash));
                }) {}

    // Both must outlive the hasher.
    void add(const std::string& rel, const fs::path& path) {
        batch_.push_back({&rel, &path, std::nullopt});
        if (batch_.size() == kBatch) pipe_.submit(std::exchange(batch_, {}));
    }

    Hashes finish() {
        if (!batch_.empty()) pipe_.submit(std::exchange(batch_, {}));
        pipe_.finish();
        return std::move(out_);
    }

  private:
    static constexpr std::size_t kBatch = 32;
    Hashes out_;
    std::vector<HashItem> batch_;
    OrderedPipeline<HashItem, HashScratch> pipe_;
};

}  // namespace

Hashes hash_local_files(const std::vector<std::pair<std::string, fs::path>>& files) {
    LocalHasher hasher;
    for (const auto& [rel, path] : files) hasher.add(rel, path);
    return hasher.finish();
}

bool matches_exclude(std::string_view path, std::string_view pattern) {
    if (pattern.empty()) return false;
    std::string folder = std::string(pattern) + "/";
    return path.substr(0, folder.size()) == folder || path.find("/" + folder) != std::string_view::npos ||
           path == pattern;
}

std::string remote_listing_command(std::string_view remote_path, unsigned share, unsigned shares) {
    constexpr std::string_view kFiles =
        "find . \\( -path ./.git -o -path ./node_modules \\) -type d -prune -o -type f -print0";
    constexpr std::string_view kHash = "xargs -0 -r sha256sum --";
    std::string cmd = fmt::format("cd -- {} 2>/dev/null || exit 0; ", servers::shell_quote(remote_path));
    // Links are listed apart: sha256sum would hash what they point at.
    if (share == 0)
        cmd += "find . \\( -path ./.git -o -path ./node_modules \\) -type d -prune -o -type l -print0; printf '\\0'; ";
    if (shares <= 1) return cmd + fmt::format("{} | {}", kFiles, kHash);
    // Each share hashes every shares-th name; without a split that knows NUL-separated records,
    // share 0 hashes them all and the others nothing.
    cmd += fmt::format("if split -t '\\0' -n r/1/1 </dev/null >/dev/null 2>&1; then {} | split -t '\\0' -n r/{}/{} | {}; ",
                       kFiles, share + 1, shares, kHash);
    if (share == 0) cmd += fmt::format("else {} | {}; ", kFiles, kHash);
    return cmd + "fi";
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

namespace {

// A root command's standard output, piece by piece as it comes, however long (within a bound that
// only a hostile server reaches); its error output is not needed. Throws AppError Ssh.
void read_as_root(const std::shared_ptr<servers::SshSession>& session, const std::string& command,
                  std::chrono::milliseconds limit, const std::function<void(std::string_view)>& piece) {
    constexpr size_t kListingBound = size_t(1) << 30;
    servers::Wrapped w = servers::sudo_wrap(session->server, session->sudo_password, command);
    auto ch = session->open_channel();
    ch->exec(w.command);
    if (w.stdin_text) ch->write(*w.stdin_text);
    ch->send_eof();
    ch->wait_open();
    const auto deadline = servers::Clock::now() + limit;
    size_t total = 0;
    for (;;) {
        std::optional<servers::ChannelMsg> m = ch->recv(deadline);
        if (!m) {
            ch->close();
            throw AppError::ssh(fmt::format("command timed out after {}s",
                                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
        }
        switch (m->kind) {
            case servers::ChannelMsg::Kind::Data:
                total += m->bytes.size();
                if (total > kListingBound) {
                    ch->close();
                    throw AppError::ssh("the remote listing is larger than 1 GiB");
                }
                piece(m->bytes);
                break;
            case servers::ChannelMsg::Kind::Failed:
                throw AppError::ssh(m->bytes);
            case servers::ChannelMsg::Kind::Closed:
                return;
            default:
                break;
        }
    }
}

// One share of the remote listing read as it comes: share 0's links first (each ended by a NUL
// byte, the last by an empty one), then the lines of sha256sum, each file's name told to `named` as
// soon as its line is complete.
class ShareReader {
  public:
    // With `clock`, the share's output begins with the server's time, ended by a NUL byte.
    ShareReader(bool links, std::function<void(std::string_view)> clock = {})
        : in_links_(links), clock_(std::move(clock)) {}

    void feed(std::string_view piece, const std::function<void(const std::string&)>& named) {
        rest_.append(piece);
        size_t pos = 0;
        if (clock_) {
            const size_t z = rest_.find('\0');
            // A time is a few digits: a longer first item is no time (and no listing either).
            if (z == std::string::npos && rest_.size() < 64) return;
            std::exchange(clock_, {})(trim_unicode(std::string_view(rest_).substr(0, std::min(z, size_t(64)))));
            pos = z == std::string::npos ? rest_.size() : z + 1;
        }
        while (in_links_) {
            size_t z = rest_.find('\0', pos);
            if (z == std::string::npos) break;
            std::string_view item(rest_.data() + pos, z - pos);
            pos = z + 1;
            if (item.empty()) {
                in_links_ = false;
                break;
            }
            while (item.substr(0, 2) == "./") item.remove_prefix(2);
            got_.links.emplace_back(item);
        }
        if (!in_links_) {
            size_t nl = rest_.rfind('\n');
            if (nl != std::string::npos && nl >= pos) {
                take(std::string_view(rest_).substr(pos, nl + 1 - pos), named);
                pos = nl + 1;
            }
        }
        rest_.erase(0, pos);
    }

    // The listing once its output has ended; one cut off before the files began has no files.
    RemoteListing finish(const std::function<void(const std::string&)>& named) {
        if (!in_links_) take(rest_, named);
        rest_.clear();
        return std::move(got_);
    }

  private:
    void take(std::string_view lines, const std::function<void(const std::string&)>& named) {
        for (auto& [rel, hash] : parse_remote_listing(lines)) {
            named(rel);
            got_.files.insert_or_assign(rel, std::move(hash));
        }
    }

    bool in_links_;
    std::function<void(std::string_view)> clock_;
    std::string rest_;
    RemoteListing got_;
};

// "/home/<name>" itself, or "/root".
bool home_shaped(std::string_view path) {
    if (path == "/root") return true;
    if (path.substr(0, 6) != "/home/") return false;
    std::string_view rest = path.substr(6);
    return !rest.empty() && rest.find('/') == std::string_view::npos;
}

std::string normal_remote(std::string_view path) { return resolve_remote_path("/", path); }

// The program's own temporary file, or a file in root's own temporary folder, which a run cut short
// may leave on either side: it is neither sent, compared nor deleted (the next run removes it from
// the server).
bool own_temporary(std::string_view rel) {
    for (size_t at = 0;;) {
        const size_t slash = rel.find('/', at);
        if (servers::is_temp_beside_name(rel.substr(at, slash == std::string_view::npos ? slash : slash - at))) return true;
        if (slash == std::string_view::npos) return false;
        at = slash + 1;
    }
}

}  // namespace

void check_delete_extra_target(const std::shared_ptr<servers::SshSession>& session, const std::string& remote_path,
                               std::chrono::milliseconds limit) {
    std::string root = normal_remote(remote_path);
    auto refuse = [&] {
        throw error_msg(fmt::format(
            "deleteExtra refused: {} is a home folder, and deleting what the project lacks there would remove "
            "its own files (.profile, .ssh ...)",
            remote_path));
    };
    if (home_shaped(root)) refuse();
    // The login user's home, and both paths as the server resolves them (a link may lead into a home).
    servers::RawOutput r = servers::run_command_raw(
        session,
        fmt::format("{}printf '%s\\0' \"$HOME\" \"$(cd 2>/dev/null && pwd -P)\"\nth_real {} 2>/dev/null || printf '\\0'",
                    remote::real_path(), servers::shell_quote(root)),
        std::nullopt, limit);
    std::vector<std::string> parts;
    for (size_t pos = 0, z; (z = r.out.find('\0', pos)) != std::string::npos; pos = z + 1)
        parts.push_back(r.out.substr(pos, z - pos));
    if (parts.size() != 3) throw AppError::ssh("could not read the login user's home folder");
    std::vector<std::string> homes;
    for (size_t i = 0; i < 2; ++i)
        if (!parts[i].empty() && parts[i][0] == '/') homes.push_back(normal_remote(parts[i]));
    std::vector<std::string> targets{root};
    if (!parts[2].empty() && parts[2][0] == '/') targets.push_back(normal_remote(parts[2]));
    for (const auto& t : targets) {
        if (home_shaped(t)) refuse();
        for (const auto& h : homes)
            if (t == h) refuse();
    }
}

DeployPlan make_plan(const std::shared_ptr<servers::SshSession>& session,
                     const projects::Project& project, const DeployConfig& config,
                     const std::function<LocalFiles()>& walked, std::chrono::milliseconds listing_limit,
                     std::string& log, const PlanCompanion* companion) {
    fs::path folder = deploy_local_folder(project, config);
    // The server hashes its side in shares side by side; with deleteExtra the last of them first
    // makes the home-folder check and the others start once it has passed, so that a refused target
    // (a whole home, root's among them) is never read. Only a file that the server holds too needs
    // its hash here (one it lacks goes up whatever its content): each local file is hashed as soon
    // as the server's listing names it, so that on a first deploy none is.
    const unsigned count = kPlanChannels;
    std::promise<void> checked;
    std::shared_future<void> check = checked.get_future().share();
    struct Named {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::string> names;
        unsigned ended = 0;
    } named;
    std::vector<std::future<RemoteListing>> shares;
    for (unsigned k = 0; k < count; ++k)
        shares.push_back(std::async(std::launch::async, [&session, &config, &named, &checked, check, listing_limit, k, count,
                                                         companion] {
            const PlanCompanion* with = k == 0 ? companion : nullptr;
            ShareReader reader(k == 0, with ? with->clock : nullptr);
            std::vector<std::string> told;
            auto tell = [&](const std::string& rel) { told.push_back(rel); };
            auto pass_on = [&](bool last) {
                {
                    std::lock_guard lk(named.mu);
                    for (auto& n : told) named.names.push_back(std::move(n));
                    if (last) ++named.ended;
                }
                told.clear();
                named.cv.notify_all();
            };
            try {
                if (k == count - 1 && config.delete_extra) {
                    try {
                        check_delete_extra_target(session, config.remote_path, listing_limit);
                    } catch (...) {
                        checked.set_exception(std::current_exception());
                        throw;
                    }
                    checked.set_value();
                } else if (config.delete_extra) {
                    check.get();
                }
                std::string cmd = remote_listing_command(config.remote_path, k, count);
                // The companion goes on in the background while the listing runs in a shell of its own
                // (it ends early where there is no folder), and has ended when the command does.
                if (with)
                    cmd = fmt::format("date +%s; printf '\\0'; {{\n{}\n}} >/dev/null 2>&1 </dev/null &\n({})\nwait\n",
                                      with->script, cmd);
                read_as_root(session, cmd, listing_limit,
                             [&](std::string_view piece) {
                                 reader.feed(piece, tell);
                                 if (!told.empty()) pass_on(false);
                             });
                RemoteListing out = reader.finish(tell);
                pass_on(true);
                return out;
            } catch (...) {
                pass_on(true);
                throw;
            }
        }));
    // Every share is waited for before a failure leaves: they use this call's arguments.
    auto settle = [&] {
        for (auto& f : shares)
            if (f.valid()) f.wait();
    };
    DeployPlan plan;
    Hashes local;
    try {
        if (config.delete_extra) check.get();
        plan.files = walked();
        LocalHasher hasher;
        std::set<const std::string*> asked;
        for (bool last = false; !last;) {
            std::vector<std::string> names;
            {
                std::unique_lock lk(named.mu);
                named.cv.wait(lk, [&] { return !named.names.empty() || named.ended == count; });
                names.swap(named.names);
                last = named.ended == count;
            }
            // A name the server repeats is hashed once.
            for (const auto& rel : names)
                if (auto f = plan.files.find(rel); f != plan.files.end() && asked.insert(&f->first).second)
                    hasher.add(f->first, f->second.path);
        }
        local = hasher.finish();
    } catch (...) {
        settle();
        throw;
    }
    RemoteListing remote;
    std::exception_ptr failed;
    for (unsigned k = 0; k < shares.size(); ++k) {
        try {
            RemoteListing got = shares[k].get();
            if (k == 0)
                remote = std::move(got);
            else
                remote.files.merge(got.files);
        } catch (...) {
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
    std::erase_if(plan.files, [](const auto& f) { return own_temporary(f.first); });
    std::erase_if(remote.files, [](const auto& f) { return own_temporary(f.first); });
    std::erase_if(remote.links, [](const std::string& l) { return own_temporary(l); });

    // All three are in the same order: one pass over each.
    auto l = local.begin();
    auto r = remote.files.begin();
    for (const auto& [rel, f] : plan.files) {
        while (l != local.end() && l->first < rel) ++l;
        while (r != remote.files.end() && r->first < rel) ++r;
        if (l != local.end() && r != remote.files.end() && l->first == rel && r->first == rel && l->second == r->second) {
            ++plan.unchanged;
        } else {
            plan.upload.push_back(rel);
            plan.upload_bytes += f.size;
        }
    }
    if (config.delete_extra) {
        auto protect = [&](const std::string& rel) {
            for (auto p : kBuiltinExcludes)
                if (matches_exclude(rel, p)) return true;
            for (const auto& p : config.excludes)
                if (matches_exclude(rel, p)) return true;
            return false;
        };
        // A link goes as a link (what it points at stays), unless files of the project lie below it.
        std::set<std::string> extra;
        for (const auto& [rel, hash] : remote.files)
            if (!plan.files.count(rel) && !protect(rel)) extra.insert(rel);
        for (const auto& rel : remote.links) {
            if (plan.files.count(rel) || protect(rel)) continue;
            auto below = plan.files.lower_bound(rel + "/");
            if (below != plan.files.end() && below->first.compare(0, rel.size() + 1, rel + "/") == 0) continue;
            extra.insert(rel);
        }
        plan.del.assign(extra.begin(), extra.end());
    }
    // Both come from ordered containers: already in byte order.
    plan.local_root = folder.string();
    plan.remote_root = config.remote_path;
    log += fmt::format("plan: {} upload, {} delete, {} unchanged\n", plan.upload.size(), plan.del.size(),
                       plan.unchanged);
    return plan;
}

}  // namespace th::deploy
