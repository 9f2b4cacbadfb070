/*
 * Reads and rewrites the command line as a plain list of strings, with no parser state kept
 * between calls. parse_add_arg and add_arg_refusal both stop at the first exact "--add", so the
 * value judged is the value used. The functions that return an optional use an empty result for
 * nothing to report.
 */
#include "app/add_arg.hpp"

#include <string_view>

#include "core/text.hpp"

namespace th::app {

std::optional<std::string> parse_add_arg(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--add") continue;
        if (i + 1 >= args.size()) return std::nullopt;
        // White space goes before the quotes, so blanks inside the quotes stay: `" a "` gives ` a
        // `.
        std::string_view v = trim_unicode(args[i + 1]);
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        if (v.empty()) return std::nullopt;
        return std::string(v);
    }
    return std::nullopt;
}

std::optional<std::string> add_value_refusal(const std::string& value) {
    const std::string shown = lossy_utf8(value);
    // Replacing a bad byte changes the text, so equality proves the value was UTF-8 already.
    if (shown == value) return std::nullopt;
    return "--add: the folder name is not UTF-8 text, so it cannot be added: " + shown;
}

std::optional<std::string> add_arg_refusal(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i)
        if (args[i] == "--add") return i + 1 < args.size() ? add_value_refusal(args[i + 1]) : std::nullopt;
    return std::nullopt;
}

bool first_arg_is(const std::vector<std::string>& args, const char* mode) {
    return args.size() >= 2 && args[1] == mode;
}

std::vector<std::string> relaunch_args(const std::vector<std::string>& args, std::optional<int> port) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool has_value = i + 1 < args.size();
        if (a == "--add") {
            ++i;
        } else if (a == "--port" && port) {
            ++i;
        } else if ((a == "--port" || a == "--data-dir") && has_value) {
            out.push_back(a);
            out.push_back(args[++i]);  // a value, whatever it looks like
        } else {
            out.push_back(a);
        }
    }
    // Appended last, so a leading --serve stays first, where first_arg_is looks: `--serve --port 0
    // --add x` with port 4000 becomes `--serve --port 4000`.
    if (port) {
        out.push_back("--port");
        out.push_back(std::to_string(*port));
    }
    return out;
}

}  // namespace th::app
