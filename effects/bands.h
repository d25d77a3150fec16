// Row bands: the one place where the effects split an image's rows over
// OpenCV's worker threads. Every kernel that runs in bands computes each
// output row from the inputs alone, so the result never depends on how the
// rows were split.
#pragma once

#include <algorithm>

#include <opencv2/core/utility.hpp>

namespace qm {

// Rows per band below which splitting further costs more than it saves.
inline constexpr int MIN_BAND_ROWS = 16;
// Rows per band when the bands run in turn on one thread.
inline constexpr int SERIAL_BAND_ROWS = 64;

// While an object of this class lives, the effects called on its thread
// run their bands and pairs on that thread, in turn: for a caller that
// already keeps the processors busy with one image per thread, spreading
// each image's rows as well only adds waits and hand-offs between threads.
class BandsOnThisThread {
public:
    BandsOnThisThread() { ++depth(); }
    ~BandsOnThisThread() { --depth(); }
    BandsOnThisThread(const BandsOnThisThread&) = delete;
    BandsOnThisThread& operator=(const BandsOnThisThread&) = delete;

    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        thread_local int d = 0;
        return d;
    }
};

// Calls body(first_row, end_row) for consecutive bands covering [0, rows),
// possibly on several threads at once. Returns when every band is done.
template <class Body>
void for_each_band(int rows, Body&& body) {
    if (rows <= 0) return;
    // On this thread alone, bands of about SERIAL_BAND_ROWS, so that what a
    // kernel keeps per band stays in the processor's cache.
    const bool here = BandsOnThisThread::active();
    const int bands = here ? std::max(1, rows / SERIAL_BAND_ROWS)
                           : std::min(std::max(1, rows / MIN_BAND_ROWS),
                                      std::max(1, cv::getNumThreads()) * 4);
    // Bands [first, end) as rows.
    const auto run = [&](int first, int end) {
        const int y0 = static_cast<int>(static_cast<long long>(rows) * first / bands);
        const int y1 = static_cast<int>(static_cast<long long>(rows) * end / bands);
        if (y0 < y1) body(y0, y1);
    };
    if (here || bands <= 1) {
        for (int i = 0; i < bands; ++i) run(i, i + 1);
        return;
    }
    cv::parallel_for_(
        cv::Range(0, bands), [&](const cv::Range& range) { run(range.start, range.end); }, bands);
}

// Calls first() and second(), possibly on two threads at once. Returns
// when both are done.
template <class First, class Second>
void run_both(First&& first, Second&& second) {
    if (BandsOnThisThread::active()) {
        first();
        second();
        return;
    }
    cv::parallel_for_(
        cv::Range(0, 2),
        [&](const cv::Range& range) {
            for (int i = range.start; i < range.end; ++i) {
                if (i == 0) first();
                else second();
            }
        },
        2);
}

}  // namespace qm
