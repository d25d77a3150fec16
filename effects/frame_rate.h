// Frame rates as exact fractions. Clips report their rate as a double
// (29.97002997... for 30000/1001); the boil's pace in drawings per second
// needs the fraction itself, so that a drawing changes at the same frame on
// every machine and in every chunk of a render, with no rounding drift.
#pragma once

namespace qm {

// num / den frames per second.
struct FrameRate {
    long long num = 0;
    long long den = 1;
    double value() const { return static_cast<double>(num) / static_cast<double>(den); }
    bool operator==(const FrameRate&) const = default;
};

// The rate a player assumes for a clip that reports none.
inline constexpr FrameRate FALLBACK_FRAME_RATE{24, 1};

// The simplest fraction that gives back the reported double (the first
// continued-fraction convergent within 1e-9 of it, relative): 30000/1001
// for 29.97002997002997, 25/1 for 25, 100/7 for a GIF of 70 ms frames.
// FALLBACK_FRAME_RATE for a rate that is not a positive finite number.
FrameRate frame_rate_from_fps(double fps);

}  // namespace qm
