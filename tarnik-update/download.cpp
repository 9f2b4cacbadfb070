/*
 * Streams an update package into a ".part" file and gives it its final name once the checks have
 * passed. fetch drives three handlers that share the local state: on_head opens the file, on_data
 * writes and hashes each piece, and poll turns the cancel flag into an exception. PartFile's
 * destructor closes the file on each way out and deletes it when `remove` is set.
 */
#include "tarnik-update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "core/error.hpp"
#include "tarnik-update/sha256.hpp"

namespace th::update {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

AppError os_error(int err) {
    return error_msg(std::system_category().message(err));
}

AppError os_error(const std::error_code& ec) {
    return error_msg(ec.message());
}

// The partial file, open for writing; closed (and, when asked, removed) when it goes.
struct PartFile {
    fs::path path;
    int fd = -1;
    // Stays false on network and disk errors, so the partial file remains; the next attempt at the
    // same version truncates it on opening.
    bool remove = false;
    ~PartFile() {
        if (fd >= 0) ::close(fd);
        if (remove) {
            std::error_code ec;
            fs::remove(path, ec);
        }
    }
    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw os_error(errno);
            // write may take fewer bytes than asked; the loop goes on with the rest.
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
};

}  // namespace

Json progress_json(const Progress& p) {
    Json j = Json::object();
    j["stage"] = p.stage;
    j["done"] = p.done;
    j["total"] = p.total;
    if (std::isfinite(p.speed))
        j["speed"] = p.speed;
    else
        j["speed"] = nullptr;
    return j;
}

fs::path package_path(const fs::path& folder, const std::string& version) {
    return folder / ("update-" + version);
}

fs::path download_update(const CheckResult& check, const fs::path& folder, const std::atomic<bool>& cancel,
                         const std::function<void(const Progress&)>& emit, const DownloadOptions& opt) {
    if (check.url.empty()) throw error_msg("بسته\u200cای برای این سیستم منتشر نشده است");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw os_error(ec);
    const fs::path final_path = package_path(folder, check.version);
    PartFile part;
    part.path = final_path;
    part.path += ".part";

    auto send = [&](const Progress& p) {
        try {
            emit(p);
        } catch (...) {
            // The page missing one progress event is no reason to stop the download.
        }
    };
    Sha256 hash;
    std::uint64_t done = 0, total = 0;
    Clock::time_point start, last_event;

    Handlers h;
    h.poll = [&] {
        if (cancel.load()) {
            part.remove = true;
            throw error_msg(kCancelled);
        }
    };
    h.on_head = [&](const Head& head) {
        // The server's length wins over the manifest's size, which serves when the header is
        // missing or unreadable.
        total = head.content_length ? *head.content_length : check.size;
        part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (part.fd < 0) throw os_error(errno);
        start = last_event = Clock::now();
    };
    h.on_data = [&](std::string_view piece) {
        if (done + piece.size() > opt.max_body)
            throw error_msg("دانلود قطع شد: the package is larger than " + std::to_string(opt.max_body) + " bytes");
        part.write_all(piece);
        // Hashes the bytes as they pass, so the finished file need not be read again.
        hash.add(piece);
        done += piece.size();
        auto now = Clock::now();
        if (now - last_event >= opt.progress_every) {
            last_event = now;
            // The floor of one millisecond prevents a division by zero: 500 bytes after 0 s count
            // as 500000 bytes per second.
            double secs = std::max(std::chrono::duration<double>(now - start).count(), 0.001);
            send(Progress{"download", done, total, static_cast<double>(done) / secs});
        }
    };
    // The package is the program the user will run: https on every hop, whatever the test hooks allow
    // for the manifest.
    AgentOptions agent = opt.agent;
    agent.allow_loopback_http = false;
    if (auto f = fetch(check.url, h, agent))
        throw error_msg((f->in_body ? "دانلود قطع شد: " : "دانلود ناموفق بود: ") + f->text);
    // A transfer can succeed without a 2xx head, for instance with a bodiless 304; on_head then
    // opened no file.
    if (part.fd < 0) throw error_msg("دانلود ناموفق بود: no answer body");

    // Flushes the data before the rename, so that a crash cannot leave the final name on contents
    // that were not yet stored.
    if (::fsync(part.fd) != 0) throw os_error(errno);
    ::close(part.fd);
    // Stops the destructor from closing the number again, which another thread may have been given
    // by then.
    part.fd = -1;
    // With no known size, total is 0; taking the larger value reports 700 of 700 instead of 700 of
    // 0.
    send(Progress{"verify", done, std::max(total, done), 0});

    if (!check.sha256.empty() && hash.hex() != check.sha256) {
        part.remove = true;
        throw error_msg(kHashMismatch);
    }
    if (done < kMinPackage) {
        part.remove = true;
        throw error_msg("بسته دانلودشده ناقص است");
    }
    // Both names lie in one folder, so the rename replaces an older package of this version in a
    // single step.
    fs::rename(part.path, final_path, ec);
    if (ec) throw os_error(ec);
    return final_path;
}

}  // namespace th::update
