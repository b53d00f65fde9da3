// The hang guard of the tests.
#include "Watchdog.h"

#include <cstdio>
#include <cstdlib>

namespace zarvo::test {

Watchdog::Watchdog(std::string what, std::chrono::milliseconds limit)
    : thread_([this, what = std::move(what), limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          // The predicate is checked under the lock, so a disarm that comes before the wait is not
          // missed and a spurious wake-up does not end it.
          if (done_.wait_for(lock, limit, [this] { return disarmed_; })) return;
          std::fprintf(stderr, "hung for %lld ms: %s\n", static_cast<long long>(limit.count()), what.c_str());
          std::fflush(stderr);
          // Ends at once, without destructors that might wait for the hung thread.
          std::_Exit(3);
      }) {}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        disarmed_ = true;
    }
    done_.notify_all();
    thread_.join();
}

}  // namespace zarvo::test
