#include "app/instance.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>

#include "app/add_arg.hpp"
#include "app/setup.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/product.hpp"
#include "core/text.hpp"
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

// What the running program answered: where it serves when headless, "desktop" for a window, empty
// when it did not answer in time (it is still starting).
struct Running {
    bool desktop = false;
    std::optional<int> port;
    std::string address;
    bool refused = false;  // the launch's folder was not taken: too many wait already
};

Running read_answer(const std::string& answer) {
    Running r;
    Json a;
    try {
        a = Json::parse(answer);
    } catch (...) {
        return r;
    }
    if (!a.is_object()) return r;
    if (a.contains("desktop") && a["desktop"] == true) r.desktop = true;
    if (a.contains("headless") && a["headless"].is_string() && a.contains("port") && a["port"].is_number_integer()) {
        r.port = a["port"].get<int>();
        r.address = lossy_utf8(a["headless"].get<std::string>());
    }
    r.refused = a.contains("refused") && a["refused"] == true;
    return r;
}

// Tells a launch that was handed to the running program what became of it; answers the exit code.
int say_handed(Mode mode, const Running& running, const fs::path& data_dir, const std::optional<std::string>& folder) {
    if (folder && running.refused) {
        std::fprintf(stderr,
                     "TarnikHub already runs on the data folder %s, and too many folders handed to it still wait for "
                     "%s: the folder %s was not handed to it; try again once they are added\n",
                     data_dir.c_str(), running.port ? "the page it serves" : "its window", folder->c_str());
        return 1;
    }
    if (mode == Mode::Desktop) {
        // A window that came forward needs no word; a headless program has none to bring forward.
        if (!running.port) return 0;
        std::string line = fmt::format(
            "TarnikHub already runs headless on port {} of this machine ({}, with the key it printed); its window "
            "cannot be brought forward from here",
            *running.port, running.address);
        if (folder) line += fmt::format("; the folder {} was handed to it", *folder);
        std::fprintf(stderr, "%s\n", line.c_str());
        return 0;
    }
    if (folder) {
        std::printf("TarnikHub already runs on the data folder %s: the folder %s was handed to it\n", data_dir.c_str(),
                    folder->c_str());
        return 0;
    }
    if (running.port)
        std::fprintf(stderr,
                     "TarnikHub already runs on the data folder %s: open the address it printed, stop it first, or "
                     "choose another --data-dir\n",
                     data_dir.c_str());
    else if (running.desktop)
        std::fprintf(stderr,
                     "TarnikHub already runs on the data folder %s in its desktop window, which was brought forward: "
                     "use that window, quit it first, or choose another --data-dir\n",
                     data_dir.c_str());
    else
        std::fprintf(stderr,
                     "TarnikHub already runs on the data folder %s: stop it first, or choose another --data-dir\n",
                     data_dir.c_str());
    return 1;
}

// The program took the launch but did not say what became of it in time (it may still be starting).
void say_unanswered(const fs::path& data_dir, const std::optional<std::string>& folder,
                    std::chrono::steady_clock::time_point since) {
    const auto waited = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
    std::string line = fmt::format(
        "TarnikHub already runs on the data folder {} and has not answered within {} s: stop it first, or choose "
        "another --data-dir",
        data_dir.string(), waited.count());
    if (folder) line += fmt::format("; the folder {} reaches it only if it still takes it", *folder);
    std::fprintf(stderr, "%s\n", line.c_str());
}

void say_unreachable(const fs::path& data_dir, const std::optional<std::string>& folder) {
    std::string line = fmt::format(
        "TarnikHub already runs on the data folder {} and does not answer: stop it first, or choose another "
        "--data-dir",
        data_dir.string());
    if (folder) line += fmt::format("; the folder {} was not handed to it", *folder);
    std::fprintf(stderr, "%s\n", line.c_str());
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

std::string guard_name_for(const fs::path& data_dir) {
    const std::string text = resolved(data_dir).native();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    std::string name = "data-";
    for (unsigned int i = 0; i < 8 && i < len; ++i) name += fmt::format("{:02x}", digest[i]);
    return name;
}

DataFolderClaim claim_data_folder(const std::vector<std::string>& args, const fs::path& data_dir, Mode mode,
                                  Claim how, const LaunchLimits& limits) {
    DataFolderClaim claim;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // A program that ended while it held this launch leaves the search open for a while longer, within
    // a hard end: a program that ends and comes back over and over never keeps a launch for ever.
    const auto hard_end = start + limits.await_answer + limits.find_running;
    auto search_until = start + limits.find_running;
    auto answer_until = start + limits.await_answer;
    const platform::LaunchMessage msg{args, current_dir()};
    const auto folder = parse_add_arg(args);
    for (;;) {
        try {
            if (how == Claim::HandOverOnly) {
                if (!platform::FolderLock::held(data_dir)) {
                    claim.proceed = true;  // nobody runs there: this launch is on its own
                    return claim;
                }
            } else {
                claim.lock = platform::FolderLock::try_take(data_dir, how == Claim::Create);
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Failed to setup app: %s\n", e.what());
            claim.exit_code = 1;
            return claim;
        }
        if (claim.lock) {
            try {
                claim.guard = platform::InstanceGuard::claim_somewhere(product::kAppId, guard_name_for(data_dir));
                claim.lock->record(claim.guard->socket());
            } catch (const std::exception& e) {
                // The lock still keeps every other program off the database.
                std::fprintf(stderr,
                             "TarnikHub: single-instance guard unavailable (%s): a later launch cannot hand its --add "
                             "to this one\n",
                             e.what());
            }
            claim.proceed = true;
            return claim;
        }
        if (how == Claim::IfThere && !fs::exists(data_dir)) {
            claim.proceed = true;  // nobody has a folder open that is not there yet
            return claim;
        }
        // Another program of this user has the folder open: it gets this launch.
        std::string answer;
        platform::Delivery delivery = platform::Delivery::NoListener;
        bool ended = false;
        try {
            delivery = platform::deliver_launch(platform::recorded_socket(data_dir), msg, &answer, answer_until);
            ended = delivery == platform::Delivery::Ended;
        } catch (const AppError&) {
            ended = true;
        }
        if (ended) {
            // It broke off, or ended before it answered or before it took the launch at all (a launch
            // that could not run after all, or a program ended while it hung, its queue full): looked for
            // again, or taken over once its lock is free, however long this delivery waited.
            search_until = std::min(std::max(search_until, Clock::now() + limits.find_running), hard_end);
            answer_until = hard_end;
        }
        if (delivery == platform::Delivery::Delivered && answer.empty()) {
            say_unanswered(data_dir, folder, start);
            claim.exit_code = 1;
            return claim;
        }
        if (delivery == platform::Delivery::Delivered) {
            claim.exit_code = say_handed(mode, read_answer(answer), data_dir, folder);
            return claim;
        }
        if (delivery == platform::Delivery::Busy || Clock::now() >= search_until) {
            say_unreachable(data_dir, folder);
            claim.exit_code = 1;
            return claim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

}  // namespace th::app
