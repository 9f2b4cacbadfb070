#pragma once
// Work on batches of items on a few threads while the producer goes on (a directory walk, say).
// Batches are folded on the producer's thread in the order they were submitted, so whatever the fold
// builds is what a one-by-one pass would give. At most `max_in_flight` batches wait at once.
#include <sched.h>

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
    // Batch by batch in submission order, one at a time; on the submitting thread unless the
    // pipeline folds as soon as it can.
    using Fold = std::function<void(std::vector<Item>&)>;
    // Where batches are folded: on the submitting thread when it submits or finishes, or on the
    // worker that completes the oldest unfolded batch, at once (for a fold that can tell the producer
    // and the workers to stop early: nothing waits for the producer's next submit).
    enum class FoldOn { Submitter, Worker };

    OrderedPipeline(Work work, Fold fold, std::size_t max_in_flight = 32, FoldOn fold_on = FoldOn::Submitter)
        : work_(std::move(work)), fold_(std::move(fold)), max_in_flight_(max_in_flight), fold_on_(fold_on) {
        std::size_t n = std::clamp<std::size_t>(usable_cores(), 1, 8);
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
        if (fold_on_ == FoldOn::Submitter) {
            fold_ready(false);
        } else {
            std::unique_lock lk(mu_);
            done_cv_.wait(lk, [&] { return inflight_.size() <= max_in_flight_; });
        }
    }

    // Folds every batch still outstanding and stops the threads.
    void finish() {
        if (fold_on_ == FoldOn::Submitter) {
            fold_ready(true);
        } else {
            std::unique_lock lk(mu_);
            done_cv_.wait(lk, [&] { return inflight_.empty() && !folding_; });
        }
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
                std::unique_lock lk(mu_);
                b->done = true;
                if (fold_on_ == FoldOn::Worker && !folding_) {
                    // One folder at a time; a batch that completes while another worker folds is
                    // picked up by that worker's next look at the front.
                    folding_ = true;
                    while (!inflight_.empty() && inflight_.front()->done) {
                        std::shared_ptr<Batch> front = std::move(inflight_.front());
                        inflight_.pop_front();
                        lk.unlock();
                        fold_(front->items);
                        lk.lock();
                    }
                    folding_ = false;
                }
            }
            done_cv_.notify_all();
        }
    }

    // The processors this process may run on (a CPU mask set with taskset or a container's quota
    // leaves fewer than the machine has): more workers than that only take turns.
    static std::size_t usable_cores() {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
        return std::thread::hardware_concurrency();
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
    FoldOn fold_on_;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    std::deque<std::shared_ptr<Batch>> queue_, inflight_;
    bool stop_ = false;
    bool folding_ = false;  // a worker is folding (FoldOn::Worker)
    std::vector<std::thread> threads_;
};

}  // namespace th
