#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace th::platform {

// Value escaping of desktop entry files: backslash, newline, tab and carriage return become escape
// sequences and a leading space becomes "\s", so a value can never start a new line or key. Other
// control characters are dropped.
std::string desktop_escape(std::string_view value);
std::string desktop_unescape(std::string_view value);

// One argument of an Exec value, before desktop_escape: always double-quoted, with the characters
// " ` $ and backslash escaped inside the quotes, and % doubled.
std::string exec_quote(std::string_view arg);
// Splits an (already unescaped) Exec value into its arguments, undoing exec_quote. Field codes such
// as %f stay as they are.
std::vector<std::string> exec_split(std::string_view exec);

// $XDG_DATA_HOME, else ~/.local/share. Throws AppError Io when neither can be found.
std::filesystem::path xdg_data_home();

// The "Open with" entry for folders: <data home>/applications/com.tarnikhub.app-folder.desktop.
std::filesystem::path folder_entry_path();

// The entry's text: an application for inode/directory that runs `exe --add <folder>`, shown as
// `label`, hidden from application menus.
std::string folder_entry_text(std::string_view label, std::string_view exe);

// Writes (replacing) or removes the entry; a missing entry is no error to remove. Throws AppError Io.
void write_folder_entry(const std::filesystem::path& file, std::string_view label, std::string_view exe);
void remove_folder_entry(const std::filesystem::path& file);

// Whether the entry exists and its command runs `exe`.
bool folder_entry_runs(const std::filesystem::path& file, std::string_view exe);

}  // namespace th::platform
