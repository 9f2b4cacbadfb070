// Every command name the page may call, with its mode: the one list besides the registrations
// themselves. The registry of the running program must agree with it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "app/runtime.hpp"
#include "core/dispatcher.hpp"
#include "../support/fixture_tree.hpp"
#include "../support/program_copy.hpp"

using namespace th;

namespace {

// One row of the expected table: a command name and the mode it must be registered with.
struct Named {
    const char* name;
    Mode mode;
};

// The order of rows has no effect, since the test loads them into a map. A new command needs a row
// here with the same mode as its registration, and the expected count in the test has to be raised
// with it.
const Named kCommands[] = {
    {"activity_list", Mode::Quick},
    {"activity_clear", Mode::Quick},
    {"settings_all", Mode::Quick},
    {"setting_set", Mode::Quick},
    {"app_info", Mode::Quick},
    {"cli_take_pending", Mode::Quick},
    {"shell_integration_status", Mode::Quick},
    {"shell_integration_set", Mode::Quick},
    {"tray_refresh", Mode::Quick},
    {"tray_action", Mode::Quick},
    {"app_quit", Mode::Quick},
    {"projects_list", Mode::Quick},
    {"projects_add", Mode::Quick},
    {"project_add_folder", Mode::Quick},
    {"project_update", Mode::Quick},
    {"projects_remove", Mode::Quick},
    {"project_pin", Mode::Quick},
    {"backups_list", Mode::Quick},
    {"backup_read", Mode::Quick},
    {"server_trust", Mode::Quick},
    {"managed_list", Mode::Quick},
    {"managed_save", Mode::Quick},
    {"managed_delete", Mode::Quick},
    {"deploys_list", Mode::Quick},
    {"ext_rule_save", Mode::Quick},
    {"ext_rule_delete", Mode::Quick},
    {"ext_set_state", Mode::Quick},
    {"ext_claude_scan", Mode::Quick},
    {"project_ai_rules", Mode::Quick},
    {"project_policy_files_set", Mode::Quick},
    {"rules_restore_defaults", Mode::Quick},
    {"market_remove", Mode::Quick},
    {"ext_tracked", Mode::Quick},
    {"ext_root_set", Mode::Quick},
    {"ext_open", Mode::Quick},
    {"chat_sessions", Mode::Quick},
    {"chat_session_save", Mode::Quick},
    {"chat_messages", Mode::Quick},
    {"chat_cancel", Mode::Quick},
    {"ai_approve", Mode::Quick},
    {"ai_cli_login", Mode::Quick},
    {"chat_session_delete", Mode::Quick},
    {"job_run", Mode::Quick},
    {"job_cancel", Mode::Quick},
    {"app_update_url", Mode::Quick},
    {"app_update_cancel", Mode::Quick},
    {"app_update_restart", Mode::Quick},
    {"dashboard", Mode::Task},
    {"tray_summary", Mode::Task},
    {"project_get", Mode::Task},
    {"projects_scan", Mode::Task},
    {"project_open", Mode::Task},
    {"fs_list", Mode::Task},
    {"fs_read", Mode::Task},
    {"fs_write", Mode::Task},
    {"fs_create", Mode::Task},
    {"fs_rename", Mode::Task},
    {"fs_delete", Mode::Task},
    {"fs_search", Mode::Task},
    {"fs_all_files", Mode::Task},
    {"git_status", Mode::Task},
    {"git_log", Mode::Task},
    {"git_branches", Mode::Task},
    {"git_diff", Mode::Task},
    {"git_commit", Mode::Task},
    {"git_op", Mode::Long},
    {"projects_discover", Mode::Task},
    {"servers_list", Mode::Task},
    {"server_save", Mode::Task},
    {"server_delete", Mode::Task},
    {"server_connect", Mode::Long},
    {"server_disconnect", Mode::Task},
    {"servers_connected", Mode::Task},
    {"server_exec", Mode::Long},
    {"remote_list", Mode::Task},
    {"remote_read", Mode::Task},
    {"remote_write", Mode::Task},
    {"remote_fs_op", Mode::Task},
    {"remote_search", Mode::Task},
    {"sync_compare", Mode::Task},
    {"sync_transfer", Mode::Long},
    {"remote_services", Mode::Task},
    {"service_action", Mode::Task},
    {"managed_action", Mode::Task},
    {"remote_logs", Mode::Task},
    {"remote_docker_images", Mode::Task},
    {"terminal_open", Mode::Task},
    {"terminal_write", Mode::Task},
    {"terminal_resize", Mode::Task},
    {"terminal_close", Mode::Task},
    {"remote_log_files", Mode::Task},
    {"project_detect_remote", Mode::Task},
    {"server_detect_projects", Mode::Task},
    {"deploy_plan", Mode::Task},
    {"deploy_run", Mode::Long},
    {"project_services", Mode::Task},
    {"ext_overview", Mode::Task},
    {"ext_install", Mode::Task},
    {"ext_remove", Mode::Task},
    {"ext_claude_import", Mode::Task},
    {"market_list", Mode::Task},
    {"market_add", Mode::Task},
    {"market_install", Mode::Task},
    {"ext_check_update", Mode::Task},
    {"ext_update", Mode::Task},
    {"ext_skill_create", Mode::Task},
    {"ext_skill_read", Mode::Task},
    {"ext_skill_write", Mode::Task},
    {"ext_plugin_test", Mode::Long},
    {"ext_preview", Mode::Task},
    {"ai_providers_list", Mode::Task},
    {"ai_provider_delete", Mode::Task},
    {"ai_models", Mode::Task},
    {"chat_send", Mode::Long},
    {"ai_cli_status", Mode::Task},
    {"ai_review", Mode::Task},
    {"ai_provider_save", Mode::Task},
    {"ai_provider_test", Mode::Task},
    {"resolver_scan", Mode::Task},
    {"resolver_fix", Mode::Task},
    {"resolver_free_port", Mode::Task},
    {"tools_detect", Mode::Task},
    {"docker_local", Mode::Task},
    {"docker_local_action", Mode::Task},
    {"app_update_install", Mode::Task},
    {"app_update_check", Mode::Task},
    {"app_update_download", Mode::Long},
};

// Runs the built program in a child process and returns what it wrote to standard output; standard
// error is not captured. If the child cannot be started the result is empty, which then fails the
// caller's comparison with the registered names.
std::string run_list_commands() {
    std::string out;
    // TH_EXE has to be a string literal, because it is joined with the option at compile time.
    FILE* p = ::popen(TH_EXE " --list-commands", "r");
    if (!p) return out;
    // fread does not terminate the buffer, so exactly n bytes are appended each round. Output
    // longer than 4096 bytes takes several rounds, and a count of 0 ends the loop.
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // pclose waits for the child and returns its wait status, which is 0 only after a normal exit
    // with code 0. It is an EXPECT because an ASSERT returns without a value, which does not
    // compile in a function that returns a string.
    EXPECT_EQ(::pclose(p), 0);
    return out;
}

}  // namespace

// Compares in both directions, but not equally strictly. A registered command must be in the list
// with the same mode, whereas a listed command may be unregistered as long as calling it gives the
// not-found answer.
TEST(CommandList, RegistryAgreesWithTheListAndUnregisteredNamesAreUnknown) {
    // A fresh data folder names no extensions folder: the default one beside the running program must
    // be one of the test's own.
    TH_RUN_IN_PROGRAM_COPY();
    // Guards against rows dropped or added by accident. Stopping here keeps the later checks from
    // running against a list of the wrong size.
    ASSERT_EQ(std::size(kCommands), 127u);
    std::map<std::string, Mode> list;
    // emplace reports false for a name already present, so a duplicate row fails here with its
    // name instead of being silently ignored.
    for (const auto& c : kCommands) EXPECT_TRUE(list.emplace(c.name, c.mode).second) << c.name;

    // Declared before the runtime, so it is destroyed after it and the data folder is still there
    // while the runtime shuts down.
    test::TempDir dir;
    app::Runtime rt({.add_folder = std::nullopt, .data_dir = dir / "data"});
    const CommandRegistry& r = rt.dispatcher().registry();
    // With an empty registry the loop below would check nothing and still pass.
    ASSERT_FALSE(r.names().empty());
    for (const auto& name : r.names()) {
        auto it = list.find(name);
        // Has to stop the test, since the next line reads through the iterator. A new command
        // registered without a row in the list ends up here.
        ASSERT_NE(it, list.end()) << name << " is registered but not in the list";
        EXPECT_EQ(r.find(name)->mode, it->second) << name;
    }
    std::set<std::string> registered(r.names().begin(), r.names().end());
    for (const auto& [name, mode] : list) {
        // Registered commands are skipped, not called: a call would really run them, app_quit
        // included.
        if (registered.count(name)) continue;
        // The answer must be a failure carrying the not-found text for exactly this name, so a
        // typing error in the list is not noticed here, only a wrong reply.
        EXPECT_EQ(rt.dispatcher().call(name, Json::object()), std::make_pair(false, Json(not_found_text(name))));
    }
}

// The expected text comes from a runtime inside the test process, the actual text from a separate
// run of the program, so both must register the same commands.
TEST(CommandList, TheProgramPrintsTheRegisteredNames) {
    // A fresh data folder names no extensions folder: the default one beside the running program must
    // be one of the test's own.
    TH_RUN_IN_PROGRAM_COPY();
    test::TempDir dir;
    app::Runtime rt({.add_folder = std::nullopt, .data_dir = dir / "data"});
    std::string want;
    for (const auto& name : rt.dispatcher().registry().names()) want += name + "\n";
    // An exact comparison: order counts, each name ends with a newline, and nothing else may reach
    // standard output. Two names a and b would have to print as "a\nb\n".
    EXPECT_EQ(run_list_commands(), want);
}
