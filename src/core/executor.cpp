#include "core/executor.hpp"

#include <SQLiteCpp/Exception.h>

#include <filesystem>
#include <thread>

namespace th {

void Executors::start_long(std::function<void()> fn) {
    std::thread([fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
        }
    }).detach();
}

AppError Executors::as_task_error() {
    try {
        throw;
    } catch (const AppError& e) {
        return e;
    } catch (const SQLite::Exception&) {
        return current_exception_as_app_error();
    } catch (const std::filesystem::filesystem_error&) {
        return current_exception_as_app_error();
    } catch (const nlohmann::json::exception&) {
        return current_exception_as_app_error();
    } catch (const std::exception& e) {
        return error_msg(std::string("task failed: ") + e.what());
    } catch (...) {
        return error_msg("task failed: unknown panic");
    }
}

}  // namespace th
