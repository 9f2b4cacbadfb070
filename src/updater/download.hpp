#pragma once
#include <atomic>

namespace th::updater {

// The update download in flight; owned by the updater, created by the runtime. Cancelling is a flag
// the download reads between chunks.
class Download {
  public:
    void cancel() { cancelled_.store(true); }
    bool cancelled() const { return cancelled_.load(); }
    // A new download starts uncancelled.
    void reset() { cancelled_.store(false); }

  private:
    std::atomic<bool> cancelled_{false};
};

}  // namespace th::updater
