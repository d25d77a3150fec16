// Integer arithmetic of the effects with the rounding the settings are
// defined with (floor division, remainders taking the divisor's sign), and
// conversions that never overflow.
#pragma once

#include <climits>
#include <cmath>

namespace qm {

// a / b rounded toward negative infinity. b must not be 0.
inline long long floor_div(long long a, long long b) {
    long long q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

// The remainder of floor_div: 0 or of the same sign as b. b must not be 0.
inline long long floor_mod(long long a, long long b) {
    long long r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

// v truncated toward zero into an int; values beyond int's range saturate
// and a value that is not a number gives 0.
inline int saturating_trunc_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(v);
}

}  // namespace qm
