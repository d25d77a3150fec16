// Frame numbers from host times. Hosts hand a filter the time of each frame,
// not its number, and not alike: ffmpeg in milliseconds (the frame's
// timestamp x 1000), MLT and GStreamer in seconds (MLT: the frame's position
// divided by the profile's rate). The effect needs the number, since the
// boil's variation and the noise follow it. A clock works the frame duration
// out from the times it has been given, or takes a rate it is told.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string_view>

#include "effects/frame_rate.h"

namespace qm::plugin {

using qm::FrameRate;

// The rates of video that a measured frame step is snapped to when it lies
// within SNAP_WINDOW of one (so that times rounded to the millisecond by a
// container, 33 or 34 ms at 29.97 fps, still give whole frame numbers).
// A step near none of them is taken as it is.
inline constexpr FrameRate STANDARD_RATES[] = {
    {8, 1},       {10, 1},       {12, 1}, {15, 1},        {24000, 1001}, {24, 1},
    {25, 1},      {30000, 1001}, {30, 1}, {48000, 1001},  {48, 1},       {50, 1},
    {60000, 1001}, {60, 1},      {72, 1}, {90, 1},        {100, 1},      {120000, 1001},
    {120, 1},     {144, 1},      {240, 1},
};
inline constexpr double SNAP_WINDOW = 0.05;

// The rate a frame_rate text names: "25", "29.97", "30000/1001". Decimal
// rates that round a standard NTSC rate ("23.976", "29.97", "59.94") stand
// for the exact fraction. Nothing for "", "auto" or text that names no
// positive rate.
std::optional<FrameRate> parse_frame_rate(std::string_view text);

// Turns host times into frame numbers. Not shared between threads: a plugin
// instance owns one.
//
// Without a given rate:
// - Times seen so far are kept (the most recent MAX_TIMES distinct ones);
//   the smallest step between two of them is the frame duration, snapped to
//   a standard rate when close to one (among those close, the one under
//   which the times seen lie nearest whole frames, when they lie within a
//   fifth of a frame of them).
// - The unit: a step of 2 or more is milliseconds (ffmpeg), else seconds.
//   No frame lasts 2 seconds, nor half a millisecond.
// - Before any step has been seen (only one time so far): a time of 0 is
//   frame 0; any other time is taken as seconds (ffmpeg's first frame is
//   at 0; MLT and GStreamer may start anywhere) at the first of 25, 29.97,
//   23.976, 30, 24, 50, 59.94 and 60 fps at which it is a whole frame, else
//   at 25 fps. That is a guess (frame 20 at 29.97 fps is also frame 16 at
//   23.976): only such a first frame may be numbered wrong; every frame
//   after a step has been seen is right.
// With a given rate the duration is known; the unit is still told by the
// step, and before a step a time that is a whole number of frames at the
// rate when read as milliseconds is taken as milliseconds, else seconds.
//
// A host that hands one instance frames far apart only (several MLT worker
// threads, each with its own instance, may each see every other frame) makes
// the smallest step a multiple of the frame: give such a host the rate.
class FrameClock {
public:
    static constexpr std::size_t MAX_TIMES = 512;

    void set_rate(std::optional<FrameRate> rate) { rate_ = rate; }
    const std::optional<FrameRate>& rate() const { return rate_; }

    // The frame number of a host time. Notes the time for later estimates.
    // A time that is not finite counts as 0. A time far below 0 (ffmpeg's
    // AV_NOPTS_VALUE times its time base, which ffmpeg 5.1 hands over for
    // frames without a timestamp) is no time: such a frame is numbered one
    // after the frame before (0 for the first).
    long long frame_at(double time);

    // The frame duration in seconds the clock works with now, and whether
    // host times are milliseconds; nothing before any step (and no rate).
    std::optional<double> frame_seconds() const;

    // The rate by which the last frame_at numbered its time (given,
    // measured or guessed), as an exact fraction: the frame's time in
    // seconds is its number divided by it.
    FrameRate last_rate() const { return frame_rate_from_fps(last_fps_); }
    bool milliseconds() const { return milliseconds_; }

private:
    long long number(double time);
    void note(double time);
    // Frames per second for times in seconds, as the estimate stands.
    std::optional<double> frames_per_second() const;

    std::optional<FrameRate> rate_;
    std::set<double> times_;            // distinct times seen, in host units
    std::deque<double> arrival_;        // the same, oldest first
    double smallest_step_ = 0;          // in host units; 0 before any step
    double last_fps_ = 25;              // the rate of the last frame_at
    long long last_frame_ = -1;         // the frame number frame_at gave last
    bool milliseconds_ = false;
};

}  // namespace qm::plugin
