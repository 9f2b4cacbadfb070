#pragma once
// The programs the deploy runs on servers, each from its file beside this header, embedded at build
// time without its comment lines (cmake/scripts.cmake). A word in braces ({paths}) is a place that
// the code sending the script fills (fill_script), with quoted values or with another of these
// pieces; a piece that stands within a line of another script is taken without_final_newline.
#include <string_view>

namespace th::deploy::remote {

std::string_view placer();             // placer.pl
std::string_view put();                // put.sh
std::string_view services_detect();    // services_detect.sh
std::string_view pm2_runs();           // pm2_runs.sh
std::string_view scan_login();         // scan_login.sh
std::string_view scan_root();          // scan_root.sh
std::string_view scan_find();          // scan_find.sh
std::string_view scan_check();         // scan_check.sh
std::string_view scan_markers();       // scan_markers.sh
std::string_view scan_read_markers();  // scan_read_markers.sh
std::string_view scan_path_tests();    // scan_path_tests.sh
std::string_view real_path();          // real_path.sh: th_real, a folder's real path
std::string_view make_folders();       // make_folders.sh: th_mk, folders of one parent at once

inline std::string_view without_final_newline(std::string_view script) {
    if (script.ends_with('\n')) script.remove_suffix(1);
    return script;
}

}  // namespace th::deploy::remote
