/*
 * Binds command names to the functions that do the work: each handler reads its arguments, calls
 * one function and returns its result. The job commands share the Jobs object passed in, while the
 * Docker and resolver commands go through the executor's blocking call. The host list read from
 * the environment reaches resolver_scan alone; the two fixing commands run on the default
 * configuration.
 */
#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "core/command_registry.hpp"
#include "core/executor.hpp"
#include "core/state.hpp"
#include "tools/detect.hpp"
#include "tools/docker.hpp"
#include "tools/doctor.hpp"
#include "tools/jobs.hpp"
#include "tools/services.hpp"

namespace th::tools {

namespace {

// Test runs must never reach the outside services the network check names: the suites give their
// own list ("host:port,host:port") in THB_TEST_DOCTOR_HOSTS.
DoctorConfig doctor_config() {
    DoctorConfig cfg;
    const char* list = std::getenv("THB_TEST_DOCTOR_HOSTS");
    if (!list) return cfg;
    // A list that is set replaces the defaults whole, so an empty one leaves no host to connect
    // to.
    cfg.hosts.clear();
    std::string_view rest(list);
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        // The last colon splits host from port: "::1:8080" gives "::1" and 8080. A port that is no
        // number becomes 0 in atoi and is dropped, as is 70000.
        auto colon = item.rfind(':');
        if (colon == std::string_view::npos) continue;
        int port = std::atoi(std::string(item.substr(colon + 1)).c_str());
        if (port <= 0 || port > 65535) continue;
        cfg.hosts.emplace_back(std::string(item.substr(0, colon)), static_cast<uint16_t>(port));
    }
    return cfg;
}

}  // namespace

// The job handlers keep a reference to jobs, so it must outlive their use by the registry.
void register_commands(CommandRegistry& r, Jobs& jobs) {
    r.quick("job_run", [&jobs](AppState& st, const Args& a) -> Json {
        auto command = a.str("command");
        auto project = a.opt_str("projectId");
        auto label = a.opt_str("label");
        auto subdir = a.opt_str("subdir");
        return jobs.run(st, command, project, label, subdir);
    });
    r.quick("job_cancel", [&jobs](AppState&, const Args& a) -> Json { return jobs.cancel(a.str("jobId")); });

    r.task("tools_detect", [](AppState&, const Args&) -> Json { return detect_tools(); });

    r.task("docker_local", [](AppState& st, const Args& a) -> Json {
        auto kind = a.str("kind");
        return st.exec.blocking([&] { return docker_list(kind); });
    });
    r.task("docker_local_action", [](AppState& st, const Args& a) -> Json {
        auto action = a.str("action");
        auto target = a.str("target");
        return st.exec.blocking([&] { return docker_action(st, action, target); });
    });

    r.task("resolver_scan", [](AppState& st, const Args&) -> Json {
        return st.exec.blocking([] { return resolver_scan(doctor_config()); });
    });
    r.task("resolver_fix", [](AppState& st, const Args& a) -> Json {
        auto id = a.str("id");
        return st.exec.blocking([&] { return resolver_fix(st, id); });
    });
    r.task("resolver_free_port", [](AppState& st, const Args& a) -> Json {
        auto port = a.unsigned_integer("port");
        // Checked before the cast, which would wrap 70000 to 4464 and act on another port.
        if (port > 65535)
            throw InvalidArgs{a.invalid_text("port", fmt::format("invalid value: integer `{}`, expected u16", port))};
        return st.exec.blocking([&] { return resolver_free_port(st, static_cast<uint16_t>(port)); });
    });
}

}  // namespace th::tools
