/*
 * Turns a rate given as a double into a fraction by growing continued-fraction convergents until
 * one is close enough; 23.5 gives 23/1, then 47/2.
 */
#include "effects/frame_rate.h"

#include <cmath>

namespace qm {

FrameRate frame_rate_from_fps(double fps) {
    if (!std::isfinite(fps) || fps <= 0 || fps > 1e9) return FALLBACK_FRAME_RATE;
    // Convergents p/q of the continued fraction of fps.
    long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = fps;
    for (int i = 0; i < 64; ++i) {
        const double a = std::floor(x);
        if (a > 1e12) break;
        const auto whole = static_cast<long long>(a);
        const long long p = whole * p1 + p0, q = whole * q1 + q0;
        // Tested before p1 and q1 are replaced, so an oversized convergent is dropped and the
        // previous one stands.
        if (q > 1000000000LL || p > 1000000000000LL) break;
        p0 = p1, q0 = q1, p1 = p, q1 = q;
        if (std::abs(static_cast<double>(p) / static_cast<double>(q) - fps) <= 1e-9 * fps) break;
        const double rest = x - a;
        if (rest <= 0) break;
        x = 1.0 / rest;
    }
    // A tiny rate such as 1e-10 stops with 0/1 as its last convergent, which is no usable rate.
    if (p1 <= 0 || q1 <= 0) return FALLBACK_FRAME_RATE;
    return FrameRate{p1, q1};
}

}  // namespace qm
