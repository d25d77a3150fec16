// The one source of random draws for the effects: MT19937 with portable
// uniform and normal draws, so equal seeds give equal images everywhere.
//
// The generator produces exactly the stream of std::mt19937 seeded with the
// same value, but twists and tempers its state a block at a time with vector
// instructions, and offers bulk draws for the per-pixel fields.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm {

class Rng {
public:
    static constexpr int STATE_SIZE = 624;

    explicit Rng(std::uint32_t seed);

    // The next 32-bit output of MT19937.
    std::uint32_t raw() {
        if (index_ == STATE_SIZE) refill();
        return out_[index_++];
    }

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

    // The next n raw outputs, in order.
    void fill_raw(std::uint32_t* out, std::size_t n);

    // Skips the next n raw outputs, as n calls of raw() would (a pending
    // normal value stays pending).
    void discard(std::uint64_t n);

    // n draws uniform in [lo, hi), each rounded to float, in order:
    // out[i] = float(uniform(lo, hi)).
    void fill_uniform(float* out, std::size_t n, double lo, double hi);

    // n draws uniform in [lo, hi), each rounded to float and added to
    // values[i] in float: values[i] = values[i] + float(uniform(lo, hi)).
    void add_uniform(float* values, std::size_t n, double lo, double hi);

private:
    void refill();

    // n uniform draws in [lo, hi): whole pairs of raw outputs within the
    // current block go to bulk(raw, first index, pairs, lo, hi - lo), a draw
    // whose pair spans two blocks to single(index, float value).
    template <class Bulk, class Single>
    void walk_uniform(std::size_t n, double lo, double hi, Bulk bulk, Single single);

    alignas(64) std::uint32_t state_[STATE_SIZE];
    alignas(64) std::uint32_t out_[STATE_SIZE];
    int index_ = STATE_SIZE;
    bool has_cached_ = false;
    double cached_ = 0.0;
};

}  // namespace qm
