#pragma once
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <future>
#include <type_traits>

#include "core/error.hpp"

namespace th {

// Where work runs. `main` is the serial executor for quick commands (the GTK main loop on the desktop,
// a dedicated thread when headless); `tasks` runs task commands; `blocking` runs file walks, hashing
// and blocking network work; a long run gets a thread of its own.
class Executors {
  public:
    explicit Executors(unsigned task_threads = 8, unsigned blocking_threads = 16)
        : task_threads_(task_threads), tasks_(task_threads), blocking_(blocking_threads) {}
    ~Executors() { shutdown(); }

    unsigned task_threads() const { return task_threads_; }

    // Set once by the transport that owns the main loop.
    void set_main(std::function<void(std::function<void()>)> post) { post_main_ = std::move(post); }
    // Set once by the transport that owns the main loop: ends it with an exit code.
    void set_exit(std::function<void(int)> exit) { exit_ = std::move(exit); }
    // Asks the application to exit; false when no main loop has set an exit (nothing happened).
    bool request_exit(int code) {
        if (!exit_) return false;
        exit_(code);
        return true;
    }
    void post_main(std::function<void()> fn) {
        if (post_main_)
            post_main_(std::move(fn));
        else
            fn();
    }

    void spawn(std::function<void()> fn) { asio::post(tasks_, std::move(fn)); }
    // Runs fn on a thread of its own that nobody waits for (one that ended its last run a moment ago,
    // or a new one); fn must hold what it uses.
    static void start_long(std::function<void()> fn);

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

    // Runs fn on the calling thread with the failures `blocking` gives: for a long run, which has a
    // thread of its own and gains nothing from waking a pool's.
    template <class F>
    static auto here(F&& fn) -> std::invoke_result_t<F> {
        try {
            return std::forward<F>(fn)();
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
    unsigned task_threads_;
    std::function<void(std::function<void()>)> post_main_;
    std::function<void(int)> exit_;
    asio::thread_pool tasks_;
    asio::thread_pool blocking_;
};

}  // namespace th
