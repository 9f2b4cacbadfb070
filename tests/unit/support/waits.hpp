#pragma once
// Waiting for what a test checks: a file, a process gone, a state reached. The limit is generous, as
// the tests share small and busy machines; it is spent only when the wait fails.
#include <chrono>
#include <thread>

namespace th::test {

// Polls `pred` until it holds or `limit` has passed; whether it held.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace th::test
