/*
 * Turns a program path into the text of a desktop entry and reads it back to check which program
 * the entry runs. Two layers of quoting are stacked on the Exec value: exec_quote protects one
 * argument, then desktop_escape protects the whole value; reading must undo them in reverse,
 * desktop_unescape before exec_split. Writing, removing and checking all take the file's path from
 * the caller and keep no state between calls.
 */
#include "platform/desktop_entry.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/error.hpp"

namespace th::platform {
namespace fs = std::filesystem;

std::string desktop_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Unsigned, so that the bytes of UTF-8 text (0x80 and up) don't compare as negative and
        // fall under the control-character test below.
        unsigned char c = static_cast<unsigned char>(value[i]);
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case ' ':
                out += (i == 0 ? "\\s" : " ");
                break;
            default:
                if (c < 0x20 || c == 0x7f) break;
                out += static_cast<char>(c);
        }
    }
    return out;
}

std::string desktop_unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 == value.size()) {
            out += c;
            continue;
        }
        char n = value[++i];
        switch (n) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                // An unknown sequence keeps its backslash, so the Exec layer's own escapes survive
                // for exec_split.
                out += '\\';
                out += n;
        }
    }
    return out;
}

std::string exec_quote(std::string_view arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

// A small state machine: `quoted` is the state inside double quotes, `in_arg` tells whether an
// argument has begun. Quotes may open in the middle of an argument, and a quote left open runs to
// the end of the text.
std::vector<std::string> exec_split(std::string_view exec) {
    std::vector<std::string> args;
    std::string cur;
    bool in_arg = false, quoted = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (quoted) {
            if (c == '\\' && i + 1 < exec.size()) {
                cur += exec[++i];
            } else if (c == '"') {
                quoted = false;
            } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
                cur += '%';
                ++i;
            } else {
                cur += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (in_arg) args.push_back(std::move(cur));
            cur.clear();
            in_arg = false;
            continue;
        }
        // Set before the quote is looked at, so that "" counts as an argument though `cur` stays
        // empty.
        in_arg = true;
        if (c == '"') {
            quoted = true;
        } else if (c == '%' && i + 1 < exec.size() && exec[i + 1] == '%') {
            cur += '%';
            ++i;
        } else {
            cur += c;
        }
    }
    if (in_arg) args.push_back(std::move(cur));
    return args;
}

fs::path xdg_data_home() {
    const char* x = std::getenv("XDG_DATA_HOME");
    if (x && *x == '/') return x;
    const char* home = std::getenv("HOME");
    if (home && *home) return fs::path(home) / ".local" / "share";
    throw AppError::io("HOME is not set");
}

fs::path folder_entry_path() {
    return xdg_data_home() / "applications" / "com.tarnikhub.app-folder.desktop";
}

std::string folder_entry_text(std::string_view label, std::string_view exe) {
    std::string t;
    t += "[Desktop Entry]\n";
    t += "Type=Application\n";
    t += "Version=1.0\n";
    t += "Name=" + desktop_escape(label) + "\n";
    // For the path /opt/a$b, exec_quote gives "/opt/a\$b" and desktop_escape then doubles the
    // backslash: "/opt/a\\$b". The %f is added outside the quotes, since exec_quote would double
    // its percent sign.
    t += "Exec=" + desktop_escape(exec_quote(exe) + " --add %f") + "\n";
    t += "MimeType=inode/directory;\n";
    t += "NoDisplay=true\n";
    t += "Terminal=false\n";
    return t;
}

void write_folder_entry(const fs::path& file, std::string_view label, std::string_view exe) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw AppError::io(ec.message());
    // Written beside the target and renamed over it, so a reader never sees half an entry.
    fs::path tmp = file;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << folder_entry_text(label, exe);
        // Closed before the check, because buffered bytes may fail to reach the disk only at this
        // point.
        out.close();
        if (!out) {
            // Saved first: the removal below may change errno.
            int err = errno;
            fs::remove(tmp, ec);
            throw AppError::io(std::generic_category().message(err ? err : EIO));
        }
    }
    fs::rename(tmp, file, ec);
    if (ec) {
        // A separate code, so that the cleanup doesn't overwrite the rename's error, which is the
        // one reported.
        std::error_code ignore;
        fs::remove(tmp, ignore);
        throw AppError::io(ec.message());
    }
}

void remove_folder_entry(const fs::path& file) {
    std::error_code ec;
    fs::remove(file, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) throw AppError::io(ec.message());
}

// Only the first Exec line of the main group decides, and its first argument must equal `exe`
// character for character; no links or relative paths are resolved. A file that can't be opened
// counts as not running it.
bool folder_entry_runs(const fs::path& file, std::string_view exe) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::string line;
    bool in_main = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.front() == '[') {
            // Other groups may have Exec keys of their own, so each group header switches the
            // search on or off.
            in_main = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string_view key(line.data(), eq);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        if (key != "Exec") continue;
        std::string_view val(line);
        val.remove_prefix(eq + 1);
        while (!val.empty() && val.front() == ' ') val.remove_prefix(1);
        auto args = exec_split(desktop_unescape(val));
        return !args.empty() && args.front() == exe;
    }
    return false;
}

}  // namespace th::platform
