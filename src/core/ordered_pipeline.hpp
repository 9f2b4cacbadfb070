#pragma once
// Work on batches of items on a few threads while the producer goes on (a directory walk, say).
// Batches are folded on the producer's thread in the order they were submitted, so whatever the fold
// builds is what a one-by-one pass would give. At most `max_in_flight` batches wait at once.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace th {

template <class Item, class Scratch>
class OrderedPipeline {
  public:
    // Runs on a worker thread; `scratch` belongs to that thread. Must not throw.
    using Work = std::function<void(Item&, Scratch& scratch)>;
    // Runs on the submitting thread, batch by batch in submission order.
    using Fold = std::function<void(std::vector<Item>&)>;

    OrderedPipeline(Work work, Fold fold, std::size_t max_in_flight = 32)
        : work_(std::move(work)), fold_(std::move(fold)), max_in_flight_(max_in_flight) {
        std::size_t n = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
        for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
    }
    ~OrderedPipeline() { finish(); }
    OrderedPipeline(const OrderedPipeline&) = delete;
    OrderedPipeline& operator=(const OrderedPipeline&) = delete;

    void submit(std::vector<Item> items) {
        auto b = std::make_shared<Batch>();
        b->items = std::move(items);
        {
            std::unique_lock lk(mu_);
            queue_.push_back(b);
            inflight_.push_back(b);
        }
        work_cv_.notify_one();
        fold_ready(false);
    }

    // Folds every batch still outstanding and stops the threads.
    void finish() {
        fold_ready(true);
        {
            std::lock_guard lk(mu_);
            stop_ = true;
        }
        work_cv_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    struct Batch {
        std::vector<Item> items;
        bool done = false;
    };

    void run() {
        Scratch scratch{};
        for (;;) {
            std::shared_ptr<Batch> b;
            {
                std::unique_lock lk(mu_);
                work_cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                b = queue_.front();
                queue_.pop_front();
            }
            for (Item& item : b->items) work_(item, scratch);
            {
                std::lock_guard lk(mu_);
                b->done = true;
            }
            done_cv_.notify_all();
        }
    }

    // Folds the finished batches at the front; waits for more when too many are out or `all` is set.
    void fold_ready(bool all) {
        for (;;) {
            std::shared_ptr<Batch> b;
            {
                std::unique_lock lk(mu_);
                if (inflight_.empty()) return;
                bool must_wait = all || inflight_.size() > max_in_flight_;
                if (!inflight_.front()->done) {
                    if (!must_wait) return;
                    done_cv_.wait(lk, [&] { return inflight_.front()->done; });
                }
                b = inflight_.front();
                inflight_.pop_front();
            }
            fold_(b->items);
        }
    }

    Work work_;
    Fold fold_;
    std::size_t max_in_flight_;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<std::shared_ptr<Batch>> queue_, inflight_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace th
