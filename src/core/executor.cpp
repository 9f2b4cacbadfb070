#include "core/executor.hpp"

#include <SQLiteCpp/Exception.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace th {

namespace {

// The threads of long runs. A run gets a thread of its own as before, but a thread whose run ended
// waits a while for the next one rather than ending: a burst of short long runs (one transfer per
// file) then pays no thread start each. There is no upper bound, so no run ever waits for another.
// Never destroyed: a parked thread may still be waiting on it while the process exits.
class LongThreads {
  public:
    void start(std::function<void()> fn) {
        {
            std::lock_guard lk(mu_);
            if (parked_ > 0) {
                --parked_;  // that thread is spoken for by this run
                jobs_.push_back(std::move(fn));
                wake_.notify_one();
                return;
            }
        }
        std::thread([this, fn = std::move(fn)]() mutable { work(std::move(fn)); }).detach();
    }

  private:
    static constexpr auto kIdle = std::chrono::seconds(30);

    void work(std::function<void()> fn) {
        for (;;) {
            try {
                fn();
            } catch (...) {
            }
            // What the run held is let go before the thread waits.
            fn = nullptr;
            std::unique_lock lk(mu_);
            ++parked_;
            if (!wake_.wait_for(lk, kIdle, [&] { return !jobs_.empty(); })) {
                --parked_;
                return;
            }
            fn = std::move(jobs_.front());
            jobs_.pop_front();
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::size_t parked_ = 0;  // waiting threads not yet spoken for
};

}  // namespace

void Executors::start_long(std::function<void()> fn) {
    static LongThreads* threads = new LongThreads();
    threads->start(std::move(fn));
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
