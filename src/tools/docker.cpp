/*
 * Turns two kinds of request into docker command lines and passes back what docker printed. Both
 * functions look the caller's word up in a fixed table that supplies the arguments, so an unknown
 * word is refused before a process starts. docker_list reads the output as JSON, while
 * docker_action returns it as text.
 */
#include "tools/docker.hpp"

#include <fmt/format.h>

#include <map>
#include <vector>

#include "core/activity.hpp"
#include "core/error.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "servers/services.hpp"
#include "core/text.hpp"

namespace th::tools {

Json docker_list(const std::string& kind, std::chrono::milliseconds limit) {
    static const std::map<std::string, std::vector<std::string>> kinds = {
        {"containers", {"ps", "-a", "--format", "{{json .}}"}},
        {"volumes", {"volume", "ls", "--format", "{{json .}}"}},
        {"images", {"images", "--format", "{{json .}}"}},
    };
    auto it = kinds.find(kind);
    if (it == kinds.end()) throw error_msg("unknown kind");
    auto r = run_with_timeout("docker", it->second, std::nullopt, limit);
    if (r.code != 0) throw error_msg("DOCKER_UNAVAILABLE::" + std::string(trim_unicode(r.err)));

    Json out = Json::array();
    for (auto line : split_lines(r.out)) {
        // Parsing without exceptions drops an unreadable line, such as a blank one, and keeps the
        // rest of the list.
        Json v = Json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!v.is_discarded()) out.push_back(std::move(v));
    }
    return out;
}

std::string docker_action(AppState& st, const std::string& action, const std::string& target,
                          std::chrono::milliseconds limit) {
    servers::validate_arg(target, "container");
    static const std::map<std::string, std::vector<std::string>> actions = {
        {"start", {"start"}},   {"stop", {"stop"}},         {"pause", {"pause"}},
        {"unpause", {"unpause"}}, {"restart", {"restart"}}, {"remove", {"rm", "-f"}},
        {"remove-image", {"rmi"}}, {"logs", {"logs", "--tail", "300"}},
    };
    auto it = actions.find(action);
    if (it == actions.end()) throw error_msg("unknown action");
    // A copy, since later calls share the table. With "logs" and "web" the command becomes docker
    // logs --tail 300 web.
    auto args = it->second;
    args.push_back(target);
    auto r = run_with_timeout("docker", args, std::nullopt, limit);
    // A failed action is logged as an error but not thrown; the caller sees it only in the
    // returned text.
    if (action != "logs")
        log_activity(st, r.code == 0 ? "success" : "error", "docker",
                     fmt::format("docker {} {}", action, target), r.err);
    return r.out + r.err;
}

}  // namespace th::tools
