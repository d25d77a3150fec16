// Frame numbers from the times hosts pass: ffmpeg's milliseconds, MLT's and
// GStreamer's seconds, in order and out of order.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "plugin/frame_clock.h"

namespace qm::plugin {
namespace {

struct Rate {
    const char* name;
    long long num;
    long long den;
};

const Rate RATES[] = {{"23.976", 24000, 1001}, {"24", 24, 1},         {"25", 25, 1},
                      {"29.97", 30000, 1001},  {"30", 30, 1},         {"60", 60, 1}};

// MLT: position / fps in seconds.
double mlt_time(const Rate& rate, long long frame) {
    return static_cast<double>(frame) / (static_cast<double>(rate.num) / static_cast<double>(rate.den));
}

// ffmpeg: pts x time base x 1000, with the time base of the container:
// Matroska's milliseconds round every time to a whole millisecond.
double ffmpeg_time(const Rate& rate, long long frame, bool matroska) {
    const double ms = static_cast<double>(frame) * 1000.0 * static_cast<double>(rate.den) /
                      static_cast<double>(rate.num);
    return matroska ? std::round(ms) : ms;
}

TEST(FrameClock, NumbersFramesInOrderAtEveryRateAndUnit) {
    for (const Rate& rate : RATES) {
        for (const int host : {0, 1, 2}) {
            SCOPED_TRACE(std::string(rate.name) + (host == 0   ? " seconds"
                                                   : host == 1 ? " milliseconds"
                                                               : " Matroska milliseconds"));
            FrameClock clock;
            for (long long frame = 0; frame < 2000; ++frame) {
                const double time = host == 0 ? mlt_time(rate, frame)
                                              : ffmpeg_time(rate, frame, host == 2);
                ASSERT_EQ(clock.frame_at(time), frame) << "time " << time;
            }
        }
    }
}

// ffmpeg 5.1 hands some frames over without a time: AV_NOPTS_VALUE times
// the time base (times 1000). Each such frame follows the one before.
TEST(FrameClock, FramesWithoutATimeFollowTheFrameBefore) {
    const double no_time = -9223372036854775808.0;
    FrameClock clock;
    for (long long frame = 0; frame < 5; ++frame) EXPECT_EQ(clock.frame_at(no_time), frame);
    EXPECT_EQ(clock.frame_at(no_time / 25 * 1000), 5);
    // Times again, then none: on from the last.
    FrameClock timed;
    for (long long frame = 0; frame < 4; ++frame) EXPECT_EQ(timed.frame_at(frame * 40.0), frame);
    EXPECT_EQ(timed.frame_at(no_time), 4);
    EXPECT_EQ(timed.frame_at(200.0), 5);
    // A time a little before 0 is still a time.
    FrameClock early;
    early.frame_at(0);
    EXPECT_EQ(early.frame_at(-40.0), -1);
}

TEST(FrameClock, NumbersFramesAfterASeekAndOutOfOrder) {
    for (const Rate& rate : RATES) {
        SCOPED_TRACE(rate.name);
        // Plays from frame 100 on (a seek before the first frame: that lone
        // first time is a guess), then the editor scrubs back and forth.
        FrameClock clock;
        clock.frame_at(mlt_time(rate, 100));
        for (long long frame = 101; frame < 110; ++frame)
            EXPECT_EQ(clock.frame_at(mlt_time(rate, frame)), frame);
        EXPECT_EQ(clock.frame_at(mlt_time(rate, 100)), 100);
        for (const long long frame : {5LL, 7000LL, 3LL, 251LL, 252LL, 0LL, 99999LL})
            EXPECT_EQ(clock.frame_at(mlt_time(rate, frame)), frame);
    }
}

TEST(FrameClock, ALoneFirstTimeIsAGuessUntilAStepIsSeen) {
    FrameClock clock;
    EXPECT_EQ(clock.frame_at(0), 0);
    EXPECT_FALSE(clock.frame_seconds());
    // Seconds at the first rate of 25, 29.97, 23.976, 30, ... at which the
    // time is a whole frame.
    EXPECT_EQ(FrameClock().frame_at(2.0), 50);
    EXPECT_EQ(FrameClock().frame_at(mlt_time(RATES[3], 20)), 20);   // 29.97
    EXPECT_EQ(FrameClock().frame_at(mlt_time(RATES[0], 21)), 21);   // 23.976
    EXPECT_EQ(FrameClock().frame_at(mlt_time(RATES[5], 1)), 1);     // 60
    // Ambiguous: frame 20 at 23.976 fps is frame 25 at 29.97, tried first;
    // the next frame's step settles it.
    FrameClock ambiguous;
    EXPECT_EQ(ambiguous.frame_at(mlt_time(RATES[0], 20)), 25);
    EXPECT_EQ(ambiguous.frame_at(mlt_time(RATES[0], 21)), 21);
    EXPECT_EQ(ambiguous.frame_at(mlt_time(RATES[0], 20)), 20);
}

TEST(FrameClock, AGivenRateNumbersEveryFrameFromTheFirst) {
    for (const Rate& rate : RATES) {
        SCOPED_TRACE(rate.name);
        FrameClock seconds;
        seconds.set_rate(FrameRate{rate.num, rate.den});
        EXPECT_EQ(seconds.frame_at(mlt_time(rate, 20)), 20);
        EXPECT_EQ(seconds.frame_at(mlt_time(rate, 4)), 4);
        FrameClock milliseconds;
        milliseconds.set_rate(FrameRate{rate.num, rate.den});
        EXPECT_EQ(milliseconds.frame_at(ffmpeg_time(rate, 20, false)), 20);
        EXPECT_EQ(milliseconds.frame_at(ffmpeg_time(rate, 21, false)), 21);
        // Several threads each with their own instance: every other frame.
        FrameClock alternate;
        alternate.set_rate(FrameRate{rate.num, rate.den});
        for (long long frame = 0; frame < 40; frame += 2)
            EXPECT_EQ(alternate.frame_at(mlt_time(rate, frame)), frame);
    }
}

TEST(FrameClock, ReadsFrameRateTexts) {
    struct Case {
        const char* text;
        std::optional<FrameRate> rate;
    };
    const Case cases[] = {
        {"25", FrameRate{25, 1}},
        {" 30 ", FrameRate{30, 1}},
        {"29.97", FrameRate{30000, 1001}},
        {"23.976", FrameRate{24000, 1001}},
        {"59.94", FrameRate{60000, 1001}},
        {"30000/1001", FrameRate{30000, 1001}},
        {"12.5", FrameRate{12500, 1000}},
        {"auto", std::nullopt},
        {"", std::nullopt},
        {"0", std::nullopt},
        {"-24", std::nullopt},
        {"1/0", std::nullopt},
        {"24fps", std::nullopt},
        {"2.5/1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_frame_rate(c.text), c.rate) << c.text;
}

}  // namespace
}  // namespace qm::plugin
