/*
 * Gathers projects, servers, deploys, activity and live sessions into two JSON objects, a full one
 * for the dashboard and a short one for the tray. Both take the connected ids before locking the
 * database, so the session cache is not asked while that lock is held. The dashboard keeps the
 * lock until its object is built, while the tray copies its rows out, releases the lock and works
 * on the copies. Keys are set in ascending byte order, so a new key belongs at its sorted place.
 */
#include "app/summaries.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/activity.hpp"
#include "core/product.hpp"
#include "core/error.hpp"
#include "core/settings.hpp"
#include "core/state.hpp"
#include "deploy/services.hpp"
#include "projects/services.hpp"
#include "servers/services.hpp"
#include "tools/services.hpp"

namespace th::app {

namespace {

// A flat record written with its keys in ascending order.
Json sorted(const Json& record) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : record.items()) keys.push_back(k);
    std::sort(keys.begin(), keys.end());
    Json out = Json::object();
    for (const auto& k : keys) out[k] = record.at(k);
    return out;
}

// Latest first by the update time text; a stable sort keeps the list order for equal times.
std::vector<projects::Project> by_update_desc(std::vector<projects::Project> list) {
    std::stable_sort(list.begin(), list.end(), [](const projects::Project& a, const projects::Project& b) {
        // Times are compared as text, so latest first holds only while they share one format that
        // sorts by time.
        return a.updated_at > b.updated_at;
    });
    return list;
}

}  // namespace

Json dashboard_summary(AppState& st, const SubsystemView& subs) {
    std::vector<std::string> connected = subs.sessions.connected_ids();

    // Held until the lambda has returned, so the lists and counts agree with each other as far as
    // writers take this lock.
    auto db = st.db.lock();
    return [&] {
        std::vector<projects::Project> projects = projects::list_projects(*db);
        std::vector<Server> servers = list_servers(*db);
        std::vector<DeployRecord> deploys = list_deploys(*db, std::nullopt);
        std::vector<ActivityEntry> activity = query_activity(*db, 12, std::nullopt);

        Json by_platform = Json::object();
        std::map<std::string, int64_t> platform_counts;
        std::vector<std::string> stack_order;
        std::unordered_map<std::string, int64_t> stack_counts;
        // A stack enters stack_order when its count leaves zero, so each name is listed once, in
        // order of first sight. Projects with stacks [a, b] and [b] give the order a, b and the
        // counts 1 and 2.
        for (const auto& p : projects) {
            ++platform_counts[p.platform];
            for (const auto& s : p.stacks)
                if (stack_counts[s]++ == 0) stack_order.push_back(s);
        }
        // std::map iterates in ascending key order, which puts the platforms in sorted order.
        for (const auto& [k, n] : platform_counts) by_platform[k] = n;
        // Most used first, with ties left in order of first sight; the counts 1 and 2 turn a, b
        // into b, a.
        std::stable_sort(
            stack_order.begin(), stack_order.end(),
            [&](const std::string& a, const std::string& b) { return stack_counts[a] > stack_counts[b]; });
        Json stacks = Json::array();
        for (size_t i = 0; i < stack_order.size() && i < 10; ++i)
            stacks.push_back(Json::array({stack_order[i], stack_counts[stack_order[i]]}));

        Json recent = Json::array();
        // Sorts a copy: the favorites below still follow the order list_projects gave.
        auto by_update = by_update_desc(projects);
        for (size_t i = 0; i < by_update.size() && i < 6; ++i)
            recent.push_back(projects::project_to_value(by_update[i]));
        Json favorites = Json::array();
        int64_t unscanned = 0;
        for (const auto& p : projects) {
            if (p.favorite) favorites.push_back(projects::project_to_value(p));
            if (!p.last_scan_at) ++unscanned;
        }
        Json server_list = Json::array();
        for (const auto& s : servers) server_list.push_back(sorted(s.to_json()));
        Json deploy_list = Json::array();
        for (size_t i = 0; i < deploys.size() && i < 8; ++i)
            deploy_list.push_back(sorted(deploys[i].to_json()));
        Json activity_list = Json::array();
        for (const auto& e : activity) activity_list.push_back(sorted(e.to_json()));
        // The total counts the whole deploy list, while the array above stops at eight.
        int64_t deploy_count = static_cast<int64_t>(list_deploys(*db, std::nullopt).size());

        Json out = Json::object();
        out["activity"] = std::move(activity_list);
        out["byPlatform"] = std::move(by_platform);
        out["connected"] = connected;
        out["deployCount"] = deploy_count;
        out["deploys"] = std::move(deploy_list);
        out["favorites"] = std::move(favorites);
        out["projects"] = static_cast<int64_t>(projects.size());
        out["recent"] = std::move(recent);
        out["serverList"] = std::move(server_list);
        out["servers"] = static_cast<int64_t>(servers.size());
        out["stacks"] = std::move(stacks);
        out["unscanned"] = unscanned;
        return out;
    }();
}

Json tray_summary(AppState& st, const SubsystemView& subs) {
    std::vector<std::string> connected = subs.sessions.connected_ids();

    std::vector<projects::Project> projects;
    std::vector<Server> servers;
    std::string lang;
    {
        auto db = st.db.lock();
        projects = projects::list_projects(*db);
        servers = list_servers(*db);
        lang = get_setting(*db, "ui.lang").value_or("fa");
    }

    // These point into projects, so that vector must not grow or be reordered until quick_list is
    // built.
    std::vector<const projects::Project*> quick;
    for (const auto& p : projects)
        if (p.favorite) quick.push_back(&p);
    // Favorites come first in list order, and the latest updated others fill the rest up to four.
    // One favorite leaves room for 3; with at most 3 here, 4 - quick.size() is at least 1 and
    // cannot wrap.
    if (quick.size() <= 3) {
        std::vector<const projects::Project*> others;
        for (const auto& p : projects)
            if (!p.favorite) others.push_back(&p);
        std::stable_sort(others.begin(), others.end(),
                         [](const projects::Project* a, const projects::Project* b) {
                             return a->updated_at > b->updated_at;
                         });
        size_t room = 4 - quick.size();
        for (size_t i = 0; i < others.size() && i < room; ++i) quick.push_back(others[i]);
    }
    // Cuts the list only when there are five or more favorites, since the fill above stops at
    // four.
    if (quick.size() > 4) quick.resize(4);

    Json quick_list = Json::array();
    for (const projects::Project* p : quick) {
        // Stays null when the project has no server id or the id matches no listed server; the
        // entry is then offline with a null server.
        const Server* server = nullptr;
        if (p->server_id)
            for (const auto& s : servers)
                if (s.id == *p->server_id) {
                    server = &s;
                    break;
                }
        bool online = server && std::find(connected.begin(), connected.end(), server->id) != connected.end();
        Json e = Json::object();
        e["favorite"] = p->favorite;
        e["id"] = p->id;
        e["name"] = p->name;
        e["online"] = online;
        e["platform"] = p->platform;
        e["server"] = server ? Json(server->name) : Json(nullptr);
        quick_list.push_back(std::move(e));
    }

    size_t jobs = subs.jobs.running();

    Json out = Json::object();
    out["connected"] = static_cast<int64_t>(connected.size());
    out["jobs"] = static_cast<int64_t>(jobs);
    out["lang"] = lang;
    out["projects"] = static_cast<int64_t>(projects.size());
    out["quick"] = std::move(quick_list);
    out["servers"] = static_cast<int64_t>(servers.size());
    out["version"] = product::kVersion;
    return out;
}

}  // namespace th::app
