// The random draws: published vectors, the std::mt19937 stream, and bulk draws
// equal to one-by-one draws.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "effects/rng.h"

namespace qm {
namespace {

// Seeds generators and compares their output by exact equality, with no tolerance: first against
// fixed numbers, then against the standard library's generator. The remaining tests run two
// generators from one seed, move one by bulk draws or a skip and the other by single draws, and
// require equal results. Both twins must use up the same number of outputs at each stage, because
// a later comparison starts where the earlier one stopped.
struct VectorCase {
    std::uint32_t seed;
    std::string draw;  // raw, unit, signed, normal
    std::vector<double> values;
};

double next(Rng& rng, const std::string& draw) {
    if (draw == "raw") return rng.raw();
    if (draw == "unit") return rng.uniform();
    if (draw == "signed") return rng.uniform(-1.0, 1.0);
    return rng.normal();
}

TEST(Rng, ReproducesThePublishedVectorsExactly) {
    const VectorCase cases[] = {
        {42, "raw", {1608637542, 3421126067, 4083286876, 787846414}},
        {42, "unit", {0.3745401188473625, 0.9507143064099162, 0.7319939418114051, 0.5986584841970366}},
        {42, "signed", {-0.250919762305275, 0.9014286128198323, 0.4639878836228102}},
        {1000, "normal", {-0.8044583035248052, 0.3209315470898572, -0.025482880472072204,
                          0.6443238284268146, -0.3007966727870205}},
        {0, "normal", {1.764052345967664, 0.4001572083672233, 0.9787379841057392}},
        {2147483647, "unit", {0.3933911315501387, 0.6566618430544519}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed) + " " + c.draw);
        // A new generator for each case, since the values are the first draws after seeding. The
        // signed row is the unit row scaled: 2 * 0.3745401188473625 - 1 gives -0.250919762305275.
        Rng rng(c.seed);
        for (double expected : c.values) EXPECT_EQ(next(rng, c.draw), expected);
    }
}

TEST(Rng, RawStreamEqualsStdMt19937OverManyBlocks) {
    for (std::uint32_t seed : {0u, 1u, 42u, 5489u, 4294967295u}) {
        std::mt19937 reference(seed);
        Rng rng(seed);
        // The state holds 624 words, so 3137 draws pass five full blocks and end inside the sixth.
        for (int i = 0; i < 624 * 5 + 17; ++i) ASSERT_EQ(rng.raw(), reference()) << "seed " << seed << " draw " << i;
    }
}

// Bulk draws must take the same values as single draws, also when the stream
// stands at an odd position so that a pair straddles two blocks.
TEST(Rng, BulkDrawsEqualSingleDraws) {
    for (int offset : {0, 1, 2, 623}) {
        SCOPED_TRACE("offset " + std::to_string(offset));
        Rng bulk(7), single(7);
        for (int i = 0; i < offset; ++i) bulk.raw(), single.raw();

        const std::size_t n = 2000;
        std::vector<float> filled(n);
        bulk.fill_uniform(filled.data(), n, -0.5, 2.0);
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(filled[i], static_cast<float>(single.uniform(-0.5, 2.0))) << i;

        std::vector<float> added(n);
        for (std::size_t i = 0; i < n; ++i) added[i] = 0.1f * static_cast<float>(i);
        bulk.add_uniform(added.data(), n, -0.3, 0.3);
        for (std::size_t i = 0; i < n; ++i) {
            // The draw is narrowed to float before the addition. Adding in double and rounding
            // once could differ in the last bit.
            const float expected = 0.1f * static_cast<float>(i) + static_cast<float>(single.uniform(-0.3, 0.3));
            ASSERT_EQ(added[i], expected) << i;
        }

        std::vector<std::uint32_t> raw(1500);
        bulk.fill_raw(raw.data(), raw.size());
        for (std::uint32_t value : raw) ASSERT_EQ(value, single.raw());
        EXPECT_EQ(bulk.normal(), single.normal());
    }
}

TEST(Rng, DiscardSkipsExactlyTheGivenNumberOfOutputs) {
    for (int offset : {0, 1, 500, 623}) {
        // Counts on both sides of 624 and 1248 catch off-by-one errors at block ends; offset 623
        // with n = 1 lands exactly on one.
        for (std::uint64_t n : {0ull, 1ull, 123ull, 623ull, 624ull, 625ull, 1247ull, 1248ull, 5000ull, 100001ull}) {
            Rng skipped(99), walked(99);
            for (int i = 0; i < offset; ++i) skipped.raw(), walked.raw();
            skipped.discard(n);
            for (std::uint64_t i = 0; i < n; ++i) walked.raw();
            // 700 draws exceed one block, so the comparison also crosses the next refill.
            for (int i = 0; i < 700; ++i)
                ASSERT_EQ(skipped.raw(), walked.raw()) << "offset " << offset << " n " << n << " draw " << i;
        }
    }
}

}  // namespace
}  // namespace qm
