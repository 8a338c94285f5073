// SPDX-License-Identifier: Apache-2.0
// One message said again and again (a job that fails the same way in a
// loop, a client that sends the same bad request) is logged once, then with
// a count: the log of a server under a flood stays readable and small.
#ifndef TARNWEL_APP_LOG_REPEATS_H
#define TARNWEL_APP_LOG_REPEATS_H

#include <chrono>
#include <mutex>
#include <string>

namespace tarnwel {

class LogRepeats {
  public:
    using Clock = std::chrono::steady_clock;

    // What to write for one message.
    struct Decision {
        // Times the message before was said again and not written (0: no
        // count line to write first).
        long repeated = 0;
        // Whether to write this message.
        bool write = true;
    };

    // `key`: the message with what says where it comes from (its level, its
    // job, client or printer). A message said again within `every` of the
    // last count is not written; after that the count so far is written.
    Decision next(const std::string& key, Clock::time_point now);

    static constexpr std::chrono::seconds every{10};

  private:
    std::mutex lock_;
    std::string last_;
    long count_ = 0;
    Clock::time_point since_;
};

// "The last message was said N more times."
std::string repeated_line(long times);

}  // namespace tarnwel

#endif
