/*
 * Builds an error's display text once, from a prefix per kind and the carried text, and turns a
 * caught exception into such an error. The formatting and serializing functions only hand out that
 * stored text. The conversion rethrows the current exception and sorts it by type.
 */
#include "core/error.hpp"

#include <SQLiteCpp/Exception.h>

#include <filesystem>
#include <system_error>

namespace th {

namespace {
const char* prefix_of(AppError::Kind k) {
    switch (k) {
        case AppError::Kind::Msg:
            return "";
        case AppError::Kind::Io:
            return "IO: ";
        case AppError::Kind::Db:
            return "DB: ";
        case AppError::Kind::Json:
            return "JSON: ";
        case AppError::Kind::Http:
            return "HTTP: ";
        case AppError::Kind::Ssh:
            return "SSH: ";
        case AppError::Kind::Sftp:
            return "SFTP: ";
        case AppError::Kind::Keyring:
            return "KEYRING: ";
        case AppError::Kind::HostkeyUnknown:
            return "HOSTKEY_UNKNOWN::";
        case AppError::Kind::HostkeyMismatch:
            return "HOSTKEY_MISMATCH::";
        case AppError::Kind::AccessDenied:
            return "ACCESS_DENIED::";
    }
    return "";
}
}  // namespace

// text_ is declared before display_, so it is already filled when the prefix is joined to it:
// Kind::Io with "disk full" displays "IO: disk full".
AppError::AppError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(std::string(prefix_of(kind)) + text_) {}

std::string fmt_app_error(const AppError& e) {
    return e.display();
}

Json serialize_app_error(const AppError& e) {
    return Json(e.display());
}

AppError current_exception_as_app_error() {
    try {
        // Rethrowing with no exception in flight would end the process. The handlers go from
        // derived to base, so std::exception must stay behind the specific types.
        throw;
    } catch (const AppError& e) {
        return e;
    } catch (const SQLite::Exception& e) {
        return AppError::db(e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        return AppError::io(e.code().message());
    } catch (const std::system_error& e) {
        return AppError::io(e.code().message());
    } catch (const nlohmann::json::exception& e) {
        return AppError::json(e.what());
    } catch (const std::exception& e) {
        return AppError::msg(e.what());
    } catch (...) {
        return AppError::msg("unknown error");
    }
}

}  // namespace th
