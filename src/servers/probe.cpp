/*
 * Runs the text printed by the probe script through a sorted map and copies the result into one
 * JSON object. TOOL lines can repeat, so they are gathered in an array of their own instead of
 * overwriting each other under one key.
 */
#include "servers/probe.hpp"

#include <map>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "servers/remote/scripts.hpp"

namespace th::servers {

const std::string_view kProbeScript = remote::probe();

Json parse_probe(std::string_view output, bool sudo) {
    std::map<std::string, Json> fields;  // byte order
    Json tools = Json::array();
    for (size_t pos = 0; pos <= output.size();) {
        size_t nl = output.find('\n', pos);
        std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // At the last line pos becomes size + 1, which ends the loop.
        pos = nl == std::string_view::npos ? output.size() + 1 : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only the first "=" splits, so "OS=a=b" gives os with the value "a=b".
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string key(line.substr(0, eq));
        std::string_view value = line.substr(eq + 1);
        if (key == "TOOL") {
            tools.push_back(std::string(value));
            continue;
        }
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        fields[key] = std::string(trim_unicode(value));
    }
    // Set after the loop, so a printed TOOLS= or SUDO= line cannot replace these two.
    fields["tools"] = std::move(tools);
    fields["sudo"] = sudo;
    Json out = Json::object();
    for (auto& [k, v] : fields) out[k] = std::move(v);
    return out;
}

}  // namespace th::servers
