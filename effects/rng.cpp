#include "effects/rng.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "effects/vector_clones.h"

namespace qm {
namespace {

constexpr std::uint32_t MATRIX_A = 0x9908b0dfu;
constexpr std::uint32_t UPPER_MASK = 0x80000000u;
constexpr std::uint32_t LOWER_MASK = 0x7fffffffu;
constexpr int SHIFT = 397;                       // the recurrence's middle distance
constexpr int FIRST = Rng::STATE_SIZE - SHIFT;   // 227: words whose partner is not yet twisted

inline std::uint32_t twist_word(std::uint32_t cur, std::uint32_t next, std::uint32_t far) {
    const std::uint32_t y = (cur & UPPER_MASK) | (next & LOWER_MASK);
    return far ^ (y >> 1) ^ ((0u - (y & 1u)) & MATRIX_A);
}

inline std::uint32_t temper(std::uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= y >> 18;
    return y;
}


// One uniform double in [0, 1) from the pair (a, b) of raw outputs. The
// shifted values fit in 27 bits, the sum is exact, and scaling by 2^-53 is
// exact too, so this is the 53-bit formula exactly.
inline double unit(std::uint32_t a, std::uint32_t b) {
    return (static_cast<double>(static_cast<std::int32_t>(a >> 5)) * 67108864.0 +
            static_cast<double>(static_cast<std::int32_t>(b >> 6))) *
           (1.0 / 9007199254740992.0);
}

// The state twist of MT19937. Word i of the new state depends on words
// i + 1 and i + 397 of the old one (taken modulo the size, the latter
// already new for i >= 227), so neighbouring words are independent and the
// loops vectorise.
QM_VECTOR_CLONES
void twist(std::uint32_t* __restrict mt) {
    for (int i = 0; i < FIRST; ++i) mt[i] = twist_word(mt[i], mt[i + 1], mt[i + SHIFT]);
    for (int i = FIRST; i < Rng::STATE_SIZE - 1; ++i)
        mt[i] = twist_word(mt[i], mt[i + 1], mt[i - FIRST]);
    mt[Rng::STATE_SIZE - 1] = twist_word(mt[Rng::STATE_SIZE - 1], mt[0], mt[SHIFT - 1]);
}

QM_VECTOR_CLONES
void temper_block(const std::uint32_t* __restrict mt, std::uint32_t* __restrict out) {
    for (int k = 0; k < Rng::STATE_SIZE; ++k) out[k] = temper(mt[k]);
}

QM_VECTOR_CLONES
void pairs_to_floats(const std::uint32_t* __restrict src, float* __restrict dst, std::size_t pairs,
                     double lo, double span) {
    for (std::size_t p = 0; p < pairs; ++p)
        dst[p] = static_cast<float>(lo + span * unit(src[2 * p], src[2 * p + 1]));
}

QM_VECTOR_CLONES
void add_pairs_to_floats(const std::uint32_t* __restrict src, float* __restrict dst,
                         std::size_t pairs, double lo, double span) {
    for (std::size_t p = 0; p < pairs; ++p)
        dst[p] = dst[p] + static_cast<float>(lo + span * unit(src[2 * p], src[2 * p + 1]));
}

}  // namespace

Rng::Rng(std::uint32_t seed) {
    state_[0] = seed;
    for (int i = 1; i < STATE_SIZE; ++i)
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
}

void Rng::refill() {
    twist(state_);
    temper_block(state_, out_);
    index_ = 0;
}

void Rng::discard(std::uint64_t n) {
    const auto left = static_cast<std::uint64_t>(STATE_SIZE - index_);
    if (n <= left) {
        index_ += static_cast<int>(n);
        return;
    }
    n -= left;
    // Blocks skipped whole are only twisted, never tempered.
    for (; n > static_cast<std::uint64_t>(STATE_SIZE); n -= STATE_SIZE) twist(state_);
    refill();
    index_ = static_cast<int>(n);
}

double Rng::normal() {
    if (has_cached_) {
        has_cached_ = false;
        return cached_;
    }
    double x1, x2, r2;
    do {
        x1 = 2.0 * uniform() - 1.0;
        x2 = 2.0 * uniform() - 1.0;
        r2 = x1 * x1 + x2 * x2;
    } while (r2 >= 1.0 || r2 == 0.0);
    const double f = std::sqrt(-2.0 * std::log(r2) / r2);
    cached_ = f * x1;
    has_cached_ = true;
    return f * x2;
}

void Rng::fill_raw(std::uint32_t* out, std::size_t n) {
    while (n > 0) {
        if (index_ == STATE_SIZE) refill();
        const std::size_t take = std::min<std::size_t>(n, static_cast<std::size_t>(STATE_SIZE - index_));
        std::memcpy(out, out_ + index_, take * sizeof(std::uint32_t));
        out += take;
        n -= take;
        index_ += static_cast<int>(take);
    }
}

// Both bulk draws walk the output block pair by pair; a pair split across
// two blocks (after an odd number of single raw draws) goes the slow way.
template <class Bulk, class Single>
void Rng::walk_uniform(std::size_t n, double lo, double hi, Bulk bulk, Single single) {
    const double span = hi - lo;
    std::size_t i = 0;
    while (i < n) {
        if (index_ == STATE_SIZE) refill();
        const std::size_t pairs = std::min<std::size_t>(n - i, static_cast<std::size_t>(STATE_SIZE - index_) / 2);
        if (pairs == 0) {
            single(i++, static_cast<float>(uniform(lo, hi)));
            continue;
        }
        bulk(out_ + index_, i, pairs, lo, span);
        index_ += static_cast<int>(2 * pairs);
        i += pairs;
    }
}

void Rng::fill_uniform(float* out, std::size_t n, double lo, double hi) {
    walk_uniform(
        n, lo, hi,
        [out](const std::uint32_t* src, std::size_t i, std::size_t pairs, double low, double span) {
            pairs_to_floats(src, out + i, pairs, low, span);
        },
        [out](std::size_t i, float value) { out[i] = value; });
}

void Rng::add_uniform(float* values, std::size_t n, double lo, double hi) {
    walk_uniform(
        n, lo, hi,
        [values](const std::uint32_t* src, std::size_t i, std::size_t pairs, double low, double span) {
            add_pairs_to_floats(src, values + i, pairs, low, span);
        },
        [values](std::size_t i, float value) { values[i] = values[i] + value; });
}

}  // namespace qm
