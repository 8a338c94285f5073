// SPDX-License-Identifier: Apache-2.0
// A message said again from the same place is written once, then its count:
// when another message comes, and every 10 s while it goes on.
#include "log_repeats.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app_server.h"
#include "test_util.h"

namespace {

using tarnwel::LogRepeats;

struct Said {
    std::string key;
    int atSeconds;
    long repeated;  // the count written before it
    bool written;
};

TEST(LogRepeats, AMessageSaidAgainIsWrittenOnceThenCounted) {
    const std::vector<std::vector<Said>> cases = {
        // Different messages are all written.
        {{"a", 0, 0, true}, {"b", 0, 0, true}, {"a", 0, 0, true}},
        // Three times the same: once, then the count before the next.
        {{"a", 0, 0, true}, {"a", 0, 0, false}, {"a", 1, 0, false}, {"b", 2, 2, true}},
        // Going on for longer than 10 s: the count so far every 10 s.
        {{"a", 0, 0, true},
         {"a", 5, 0, false},
         {"a", 10, 2, false},
         {"a", 12, 0, false},
         {"a", 21, 2, false},
         {"a", 22, 0, false},
         {"b", 23, 1, true}},
        // After its count, the same message again is still a repeat.
        {{"a", 0, 0, true}, {"a", 11, 1, false}, {"b", 11, 0, true}, {"b", 11, 0, false}},
    };
    for (size_t c = 0; c < cases.size(); c++) {
        SCOPED_TRACE("case " + std::to_string(c));
        LogRepeats r;
        const auto start = LogRepeats::Clock::now();
        for (size_t i = 0; i < cases[c].size(); i++) {
            const Said& s = cases[c][i];
            SCOPED_TRACE("message " + std::to_string(i));
            LogRepeats::Decision d = r.next(s.key, start + std::chrono::seconds(s.atSeconds));
            EXPECT_EQ(d.repeated, s.repeated);
            EXPECT_EQ(d.write, s.written);
        }
    }
    EXPECT_EQ(tarnwel::repeated_line(1), "The last message was said 1 more time.");
    EXPECT_EQ(tarnwel::repeated_line(1999), "The last message was said 1999 more times.");
}

// In the server: a message logged 2,000 times in a row (by a preloaded
// fixture, as a job failing in a loop would) is in the log once, with its
// count before the next message.
TEST(AppLog, OneMessageSaidAgainAndAgainIsWrittenOnceWithACount) {
    AppServerOptions options;
    options.preload = {TARNWEL_SAY_AGAIN};
    AppServer app("tnml20", options);
    ASSERT_TRUE(app.running()) << app.log();
    std::string log;
    for (int i = 0; i < 100; i++) {
        log = app.log();
        if (log.find("Said it all.") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    size_t times = 0;
    for (size_t at = 0; (at = log.find("Read error in the picture.", at)) != std::string::npos;
         at++)
        times++;
    EXPECT_EQ(times, 1u) << log;
    const size_t count = log.find("The last message was said 1999 more times.");
    EXPECT_NE(count, std::string::npos) << log;
    EXPECT_LT(count, log.find("Said it all.")) << log;
}

}  // namespace
