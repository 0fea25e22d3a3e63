// The automatic reconnection's schedule: the backoff with fixed jitter, and the stream errors that end
// the retries.
#include <gtest/gtest.h>
#include <math.h>

#include "app/reconnect.h"

TEST(Reconnect, TheDelayDoublesFromOneSecondToAMinuteWithBoundedJitter)
{
    struct Case {
        u32 attempt;
        double jitter;
        u32 delay_ms;
    };
    const Case cases[] = {
        {0, 0, 1000},
        {1, 0, 2000},
        {2, 0, 4000},
        {5, 0, 32000},
        {6, 0, 60000},           // 64 s capped
        {7, 0, 60000},
        {63, 0, 60000},          // no shift past the width of the type
        {64, 0, 60000},
        {UINT32_MAX, 0, 60000},
        {0, 0.2, 1200},
        {0, -0.2, 800},
        {3, 0.1, 8800},
        {6, -0.2, 48000},        // the jitter applies to the cap too: clients don't return in step
        {6, 0.2, 72000},
        {0, 5.0, 1200},          // out of range: clamped to ±20 %
        {0, -1.0, 800},
        {0, NAN, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "attempt " << c.attempt << ", jitter " << c.jitter);
        EXPECT_EQ(get_reconnect_delay_ms(c.attempt, c.jitter), c.delay_ms);
    }
}

TEST(Reconnect, OnlyTheErrorsThatRetryingCannotMendEndTheRetries)
{
    struct Case {
        const char* condition;
        const char* host;
        bool is_final;
    };
    const Case cases[] = {
        {"conflict", "", true},
        {"not-authorized", "", true},
        {"see-other-host", "", true},
        {"see-other-host", nullptr, true},
        {"see-other-host", "other.example:5222", false},  // it said where: the drop is not the end
        {"system-shutdown", "", false},
        {"reset", "", false},
        {"connection-timeout", "", false},
        {"", "", false},
        {nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition ? c.condition : "(null)");
        EXPECT_EQ(is_final_stream_error(c.condition, c.host), c.is_final);
    }
}
