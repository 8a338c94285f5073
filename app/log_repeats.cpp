// SPDX-License-Identifier: Apache-2.0
#include "log_repeats.h"

namespace tarnwel {

// Defines the static constexpr member outside the class, because next binds it to a reference in
// its comparison.
constexpr std::chrono::seconds LogRepeats::every;

// A key equal to the last one only counts; once every has passed since since_, the count returns
// and restarts. Keys at 0 s, 3 s and 11 s: 3 s counts 1, and 11 s returns repeated 2.
LogRepeats::Decision LogRepeats::next(const std::string& key, Clock::time_point now) {
    std::lock_guard<std::mutex> guard(lock_);
    Decision d;
    if (key == last_ && !last_.empty()) {
        count_++;
        d.write = false;
        if (now - since_ >= every) {
            d.repeated = count_;
            count_ = 0;
            since_ = now;
        }
        return d;
    }
    d.repeated = count_;
    last_ = key;
    count_ = 0;
    since_ = now;
    return d;
}

std::string repeated_line(long times) {
    return "The last message was said " + std::to_string(times) + " more time" +
           (times == 1 ? "" : "s") + ".";
}

}  // namespace tarnwel
