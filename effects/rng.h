// The one source of random draws for the effects: MT19937 with portable
// uniform and normal draws, so equal seeds give equal images everywhere.
#pragma once

#include <cstdint>
#include <random>

namespace qm {

class Rng {
public:
    explicit Rng(std::uint32_t seed) : gen_(seed) {}

    std::uint32_t raw() { return static_cast<std::uint32_t>(gen_()); }

    // Uniform double in [0, 1) from two 32-bit outputs (53-bit formula).
    double uniform() {
        const double a = static_cast<double>(raw() >> 5);
        const double b = static_cast<double>(raw() >> 6);
        return (a * 67108864.0 + b) / 9007199254740992.0;
    }

    // Uniform in [lo, hi), formed in double precision.
    double uniform(double lo, double hi) {
        const double span = hi - lo;
        return lo + span * uniform();
    }

    // Standard normal draw: polar method, second value cached.
    double normal();

private:
    std::mt19937 gen_;
    bool has_cached_ = false;
    double cached_ = 0.0;
};

}  // namespace qm
