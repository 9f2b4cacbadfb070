/*
 * Turns changelog text into a Json array in a single pass, line by line. Each heading opens a new
 * release or section at the end of the array, and later lines attach to whatever was opened last,
 * so document order alone decides where an item belongs. The trim helpers only narrow views into
 * the caller's text; strings are copied when stored.
 */
#include "app/changelog.hpp"

#include <string>

namespace th::app {

namespace {

bool is_space(char c) {
    // The range from tab to carriage return also covers line feed, so trim_end removes the ending
    // left by CRLF files.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}
std::string_view trim_start(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    return s;
}
std::string_view trim(std::string_view s) {
    return trim_start(trim_end(s));
}

}  // namespace

Json parse_changelog(std::string_view text) {
    Json releases = Json::array();
    // Looked up afresh each time, because a push_back on releases can move its elements and leave
    // an older pointer dangling.
    auto current = [&]() -> Json* { return releases.empty() ? nullptr : &releases.back(); };
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        // One past the end stops the loop after the last line; empty text still gives one empty
        // line, which is skipped.
        pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        line = trim_end(line);

        if (line.size() >= 3 && line.starts_with("## ")) {
            std::string_view rest = trim(line.substr(3));
            std::string_view version = rest, date;
            // "## [1.2.0] - May" splits into "[1.2.0]" and "May", and the brackets are then
            // stripped to give "1.2.0". Without " - " the whole heading is the version and the
            // date stays empty.
            if (auto sep = rest.find(" - "); sep != std::string_view::npos) {
                version = rest.substr(0, sep);
                date = trim(rest.substr(sep + 3));
            }
            while (!version.empty() && (version.front() == '[' || version.front() == ']'))
                version.remove_prefix(1);
            while (!version.empty() && (version.back() == '[' || version.back() == ']'))
                version.remove_suffix(1);
            Json r = Json::object();
            r["date"] = std::string(date);
            r["sections"] = Json::array();
            r["version"] = std::string(version);
            releases.push_back(std::move(r));
        } else if (line.size() > 3 && line.starts_with("### ")) {
            // A section heading before the first release has nowhere to go and is dropped.
            if (Json* r = current()) {
                Json s = Json::object();
                s["items"] = Json::array();
                s["title"] = std::string(trim(line.substr(4)));
                (*r)["sections"].push_back(std::move(s));
            }
        } else {
            std::string_view item = trim_start(line);
            if (!item.starts_with("- ")) continue;
            Json* r = current();
            if (!r) continue;
            Json& sections = (*r)["sections"];
            if (sections.empty()) {
                Json s = Json::object();
                s["items"] = Json::array();
                s["title"] = "Changes";
                sections.push_back(std::move(s));
            }
            sections.back()["items"].push_back(std::string(trim(item.substr(2))));
        }
    }
    return releases;
}

}  // namespace th::app
