#include "effects/rng.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
inline __m128i twist_vec(__m128i cur, __m128i next, __m128i far) {
    const __m128i y = _mm_or_si128(_mm_and_si128(cur, _mm_set1_epi32(static_cast<int>(UPPER_MASK))),
                                   _mm_and_si128(next, _mm_set1_epi32(LOWER_MASK)));
    const __m128i odd = _mm_srai_epi32(_mm_slli_epi32(y, 31), 31);
    const __m128i mag = _mm_and_si128(odd, _mm_set1_epi32(static_cast<int>(MATRIX_A)));
    return _mm_xor_si128(_mm_xor_si128(far, _mm_srli_epi32(y, 1)), mag);
}

inline __m128i temper_vec(__m128i y) {
    y = _mm_xor_si128(y, _mm_srli_epi32(y, 11));
    y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 7),
                                       _mm_set1_epi32(static_cast<int>(0x9d2c5680u))));
    y = _mm_xor_si128(y, _mm_and_si128(_mm_slli_epi32(y, 15),
                                       _mm_set1_epi32(static_cast<int>(0xefc60000u))));
    return _mm_xor_si128(y, _mm_srli_epi32(y, 18));
}
#endif

// One uniform double in [0, 1) from the pair (a, b) of raw outputs.
inline double unit(std::uint32_t a, std::uint32_t b) {
    return (static_cast<double>(a >> 5) * 67108864.0 + static_cast<double>(b >> 6)) /
           9007199254740992.0;
}

}  // namespace

Rng::Rng(std::uint32_t seed) {
    state_[0] = seed;
    for (int i = 1; i < STATE_SIZE; ++i)
        state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
}

// Twists the whole state and tempers it into the output block. Word i of the
// new state depends on words i + 1 and i + 397 of the old one (taken modulo
// the size, the latter already new for i >= 227), so four neighbouring words
// never depend on each other and are twisted together.
void Rng::refill() {
    std::uint32_t* mt = state_;
    int i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= FIRST; i += 4) {
        const __m128i cur = _mm_load_si128(reinterpret_cast<const __m128i*>(mt + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt + i + 1));
        const __m128i far = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt + i + SHIFT));
        _mm_store_si128(reinterpret_cast<__m128i*>(mt + i), twist_vec(cur, next, far));
    }
#endif
    for (; i < FIRST; ++i) mt[i] = twist_word(mt[i], mt[i + 1], mt[i + SHIFT]);
#if defined(__SSE2__)
    for (; i + 4 <= STATE_SIZE - 1; i += 4) {
        const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt + i + 1));
        const __m128i far = _mm_loadu_si128(reinterpret_cast<const __m128i*>(mt + i - FIRST));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mt + i), twist_vec(cur, next, far));
    }
#endif
    for (; i < STATE_SIZE - 1; ++i) mt[i] = twist_word(mt[i], mt[i + 1], mt[i - FIRST]);
    mt[STATE_SIZE - 1] = twist_word(mt[STATE_SIZE - 1], mt[0], mt[SHIFT - 1]);

    int k = 0;
#if defined(__SSE2__)
    for (; k + 4 <= STATE_SIZE; k += 4) {
        const __m128i y = _mm_load_si128(reinterpret_cast<const __m128i*>(mt + k));
        _mm_store_si128(reinterpret_cast<__m128i*>(out_ + k), temper_vec(y));
    }
#endif
    for (; k < STATE_SIZE; ++k) out_[k] = temper(mt[k]);
    index_ = 0;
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
void Rng::fill_uniform(float* out, std::size_t n, double lo, double hi) {
    const double span = hi - lo;
    std::size_t i = 0;
    while (i < n) {
        if (index_ == STATE_SIZE) refill();
        const std::size_t pairs = std::min<std::size_t>(n - i, static_cast<std::size_t>(STATE_SIZE - index_) / 2);
        if (pairs == 0) {
            out[i++] = static_cast<float>(uniform(lo, hi));
            continue;
        }
        const std::uint32_t* src = out_ + index_;
        float* dst = out + i;
        for (std::size_t p = 0; p < pairs; ++p)
            dst[p] = static_cast<float>(lo + span * unit(src[2 * p], src[2 * p + 1]));
        index_ += static_cast<int>(2 * pairs);
        i += pairs;
    }
}

void Rng::add_uniform(float* values, std::size_t n, double lo, double hi) {
    const double span = hi - lo;
    std::size_t i = 0;
    while (i < n) {
        if (index_ == STATE_SIZE) refill();
        const std::size_t pairs = std::min<std::size_t>(n - i, static_cast<std::size_t>(STATE_SIZE - index_) / 2);
        if (pairs == 0) {
            values[i] = values[i] + static_cast<float>(uniform(lo, hi));
            ++i;
            continue;
        }
        const std::uint32_t* src = out_ + index_;
        float* dst = values + i;
        for (std::size_t p = 0; p < pairs; ++p)
            dst[p] = dst[p] + static_cast<float>(lo + span * unit(src[2 * p], src[2 * p + 1]));
        index_ += static_cast<int>(2 * pairs);
        i += pairs;
    }
}

}  // namespace qm
