// Small helpers shared by the effect tests.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include <opencv2/core.hpp>

#include "effects/line_boil.h"
#include "effects/noise.h"
#include "effects/settings.h"

namespace qm::test {

// Kept by hand: a blend added to BlendType is missed by the loops over this list until it is added
// here too.
inline constexpr BlendType ALL_BLENDS[] = {BlendType::noise, BlendType::sine, BlendType::triangle,
                                           BlendType::saw, BlendType::square};

inline constexpr NoiseType ALL_NOISE_STYLES[] = {
    NoiseType::grain_fine,    NoiseType::grain_medium,  NoiseType::grain_coarse,
    NoiseType::static_noise,  NoiseType::perlin_fine,   NoiseType::perlin_medium,
    NoiseType::perlin_coarse, NoiseType::scanlines};

// Same size, type and every element equal (NaN-free inputs).
inline ::testing::AssertionResult identical(const cv::Mat& a, const cv::Mat& b) {
    // Compared first because cv::norm throws on matrices of different size or type, which would
    // end the test without this message.
    if (a.size() != b.size() || a.type() != b.type())
        return ::testing::AssertionFailure()
               << "size/type " << a.cols << "x" << a.rows << "/" << a.type() << " vs " << b.cols
               << "x" << b.rows << "/" << b.type();
    if (a.empty()) return ::testing::AssertionSuccess();
    // NORM_INF is the largest absolute difference over all elements and channels, so 0 means that
    // every one matches.
    const double diff = cv::norm(a, b, cv::NORM_INF);
    if (diff != 0) return ::testing::AssertionFailure() << "largest difference " << diff;
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult identical(const BoilMaps& a, const BoilMaps& b) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " vs " << b.size() << " variations";
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Stops at the first pair that differs, dx before dy, and adds the variation's index to
        // the inner message.
        auto x = identical(a[i].first, b[i].first);
        if (!x) return x << " (dx of variation " << i << ")";
        auto y = identical(a[i].second, b[i].second);
        if (!y) return y << " (dy of variation " << i << ")";
    }
    return ::testing::AssertionSuccess();
}

// A frame of random colours, the same for the same seed.
inline cv::Mat random_frame(int h, int w, unsigned seed) {
    cv::Mat frame(h, w, CV_8UC3);
    // A local generator, so the frame depends on the seed and size alone and not on earlier draws
    // from OpenCV's shared one.
    cv::RNG rng(seed);
    // The upper bound is exclusive for uniform fills, so 256 gives bytes from 0 to 255.
    rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
    return frame;
}

// `size` bytes that end where an inaccessible page begins: a read or a
// write even one byte past them stops the test with a fault, which the
// vector loops' wide loads and gathers (unseen by the sanitizers) would
// otherwise pass silently.
class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t size) : size_(size) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const std::size_t pages = (size + page - 1) / page;
        length_ = (pages + 1) * page;
        void* p = mmap(nullptr, length_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::runtime_error("GuardedBytes: mmap failed");
        base_ = static_cast<std::uint8_t*>(p);
        if (mprotect(base_ + pages * page, page, PROT_NONE) != 0)
            throw std::runtime_error("GuardedBytes: mprotect failed");
        data_ = base_ + pages * page - size;
    }
    ~GuardedBytes() { munmap(base_, length_); }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::size_t size_, length_ = 0;
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
};

}  // namespace qm::test
