#pragma once
#include <exception>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace th {

// The one error type of the back end. Its display text is what the page receives.
class AppError : public std::exception {
  public:
    enum class Kind {
        Msg,
        Io,
        Db,
        Json,
        Http,
        Ssh,
        Sftp,
        Keyring,
        HostkeyUnknown,
        HostkeyMismatch,
        AccessDenied,
    };

    AppError(Kind kind, std::string text);

    static AppError msg(std::string text) { return {Kind::Msg, std::move(text)}; }
    static AppError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static AppError db(std::string text) { return {Kind::Db, std::move(text)}; }
    static AppError json(std::string text) { return {Kind::Json, std::move(text)}; }
    static AppError http(std::string text) { return {Kind::Http, std::move(text)}; }
    static AppError ssh(std::string text) { return {Kind::Ssh, std::move(text)}; }
    static AppError sftp(std::string text) { return {Kind::Sftp, std::move(text)}; }
    static AppError keyring(std::string text) { return {Kind::Keyring, std::move(text)}; }
    static AppError hostkey_unknown(std::string fp) { return {Kind::HostkeyUnknown, std::move(fp)}; }
    static AppError hostkey_mismatch(std::string fp) { return {Kind::HostkeyMismatch, std::move(fp)}; }
    static AppError access_denied(std::string what) { return {Kind::AccessDenied, std::move(what)}; }

    Kind kind() const { return kind_; }
    // The carried text without the prefix.
    const std::string& detail() const { return text_; }
    // The display text: prefix + carried text.
    const std::string& display() const { return display_; }
    const char* what() const noexcept override { return display_.c_str(); }

  private:
    Kind kind_;
    std::string text_;
    std::string display_;
};

// The plain-message error, the usual way to fail with a message or an error code.
inline AppError error_msg(std::string text) {
    return AppError::msg(std::move(text));
}

// An error code of core/error_codes.hpp, alone or as "<code>::<detail>".
inline AppError error_code(std::string_view code, std::string_view detail = {}) {
    std::string text(code);
    if (!detail.empty()) text.append("::").append(detail);
    return AppError::msg(std::move(text));
}

std::string fmt_app_error(const AppError& e);
Json serialize_app_error(const AppError& e);

// Converts the exception in flight into an AppError: AppError passes unchanged, SQLite failures become
// Db, filesystem/system errors Io, JSON failures Json; anything else keeps its what() as a plain message.
// Call only inside a catch block.
AppError current_exception_as_app_error();

}  // namespace th
