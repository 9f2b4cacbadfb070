#pragma once
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <future>
#include <type_traits>

#include "core/error.hpp"

namespace th {

// Where work runs. `main` is the serial executor for quick commands (the GTK main loop on the desktop,
// a dedicated thread when headless); `tasks` runs spawned commands; `blocking` runs file walks,
// hashing and blocking network work.
class Executors {
  public:
    explicit Executors(unsigned task_threads = 8, unsigned blocking_threads = 16)
        : tasks_(task_threads), blocking_(blocking_threads) {}
    ~Executors() { shutdown(); }

    // Set once by the transport that owns the main loop.
    void set_main(std::function<void(std::function<void()>)> post) { post_main_ = std::move(post); }
    void post_main(std::function<void()> fn) {
        if (post_main_)
            post_main_(std::move(fn));
        else
            fn();
    }

    void spawn(std::function<void()> fn) { asio::post(tasks_, std::move(fn)); }

    // Runs fn on the blocking pool and waits for it. An AppError (or a library failure that converts
    // into one) passes through; anything else that escapes the job becomes "task failed: <reason>".
    template <class F>
    auto blocking(F&& fn) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        std::packaged_task<R()> task(std::forward<F>(fn));
        auto fut = task.get_future();
        asio::post(blocking_, [&task] { task(); });
        try {
            return fut.get();
        } catch (...) {
            throw as_task_error();
        }
    }

    void shutdown() {
        tasks_.stop();
        blocking_.stop();
        tasks_.join();
        blocking_.join();
    }

    // Converts the exception in flight the way `blocking` does.
    static AppError as_task_error();

  private:
    std::function<void(std::function<void()>)> post_main_;
    asio::thread_pool tasks_;
    asio::thread_pool blocking_;
};

}  // namespace th
