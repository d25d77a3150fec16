#include "video/frame_pipeline.h"

#include <algorithm>
#include <optional>

#include "effects/bands.h"
#include "effects/chain.h"
#include "system/processors.h"

namespace qm {

namespace {

// The most chain threads a render runs by default.
constexpr unsigned MOST_WORKERS = 6;

// Whether the chain threads alone keep as many processors busy as the chain
// may use: each thread then runs its frame's bands itself.
bool workers_fill_processors(int workers) {
    return workers >= static_cast<int>(std::clamp(usable_processors(), 1u, MOST_WORKERS));
}

}  // namespace

// One chain thread per processor, at most six, and no more than the frame
// size allows. A single thread left the encoder waiting for frames: a
// frame's stages wait for their slowest band and the conversion for the
// encoder runs on the thread alone. Measured on 15 processors (busy), a
// 1080p render's writer waited 1.4 to 1.7 s of its 3 s for frames with one
// thread, 0.5 s with four, and a 5 s 4K render took 11.5 s with one thread,
// 9.2 s with two and 5.0 s with four. Where the threads fill the processors
// the chain may use, each runs its own frames' bands (workers_fill_processors):
// on 15 processors, six threads so made a 10 s 1080p render's own processor
// time 1 s less (of 8) and its wall time 0.05 to 0.1 s less than four
// threads spreading each frame's rows, and on 2 processors two threads gave
// the same time either way. Each thread adds about seven frame-sized images
// to the render's peak (about 30 MB at 1080p as measured, up to 150 MB at
// 4K), and all of them together stay within about 768 MB: four threads at
// 4K (whose frames are then still spread), one at 8K.
int default_workers(int width, int height) {
    constexpr double budget = 768.0 * 1024 * 1024;
    const double per_worker = 7.0 * 3 * std::max(width, 1) * std::max(height, 1);
    const int by_memory = static_cast<int>(std::clamp(budget / per_worker, 1.0, double{MOST_WORKERS}));
    const int processors = static_cast<int>(std::clamp(usable_processors(), 1u, MOST_WORKERS));
    return std::min(processors, by_memory);
}

FramePipeline::FramePipeline(ClipReader& reader, const AnimatedParams& params,
                             BoilMapCache& maps, const FrameRate& rate, int h, int w, int workers,
                             long long first_index, long long end_index,
                             const FrameSelection& selection, FrameStepMaker finish)
    : reader_(reader),
      selection_(selection),
      params_(params),
      maps_(maps),
      rate_(rate),
      finish_(std::move(finish)),
      h_(h),
      w_(w),
      capacity_(workers + 2),
      end_index_(end_index),
      next_index_(first_index),
      frames_read_(first_index) {
    try {
        threads_.emplace_back([this] { read_frames(); });
        const bool own_bands = workers_fill_processors(workers);
        for (int i = 0; i < workers; ++i)
            threads_.emplace_back([this, own_bands] {
                std::optional<BandsOnThisThread> bands;
                if (own_bands) bands.emplace();
                run_chain();
            });
    } catch (...) {
        shut_down();
        throw;
    }
}

FramePipeline::~FramePipeline() { shut_down(); }

bool FramePipeline::next(cv::Mat& frame) {
    Outcome outcome;
    {
        std::unique_lock lock(mutex_);
        writer_wait_.wait(lock, [&] {
            return done_.count(next_index_) || (reading_done_ && next_index_ >= frames_read_);
        });
        auto it = done_.find(next_index_);
        if (it == done_.end()) {
            if (read_failure_) std::rethrow_exception(read_failure_);
            return false;
        }
        outcome = std::move(it->second);
        done_.erase(it);
        --in_flight_;
        next_index_ = selection_.next_kept(next_index_ + 1);
    }
    reader_wait_.notify_one();
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    frame = std::move(outcome.frame);
    return true;
}

void FramePipeline::read_frames() {
    long long index = next_index_;
    std::exception_ptr failure;
    for (;;) {
        const bool kept = selection_.keeps(index);
        {
            std::unique_lock lock(mutex_);
            reader_wait_.wait(lock, [&] { return stopping_ || in_flight_ < capacity_; });
            if (stopping_ || index >= end_index_) break;
            if (kept) ++in_flight_;
        }
        if (!kept) {
            bool grabbed = false;
            try {
                grabbed = reader_.grab();
            } catch (...) {
                failure = std::current_exception();
            }
            if (!grabbed) break;
            ++index;
            continue;
        }
        cv::Mat frame;
        bool ok = false;
        try {
            ok = reader_.read(frame) && !frame.empty();
        } catch (...) {
            failure = std::current_exception();
        }
        if (!ok) {
            std::lock_guard lock(mutex_);
            --in_flight_;
            break;
        }
        {
            std::lock_guard lock(mutex_);
            decoded_.emplace_back(index++, std::move(frame));
        }
        chain_wait_.notify_one();
    }
    try {
        reader_.release();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        reading_done_ = true;
        frames_read_ = index;
        read_failure_ = failure;
    }
    chain_wait_.notify_all();
    writer_wait_.notify_all();
}

void FramePipeline::run_chain() {
    FrameStep step;
    for (;;) {
        std::pair<long long, cv::Mat> item;
        {
            std::unique_lock lock(mutex_);
            chain_wait_.wait(lock, [&] { return stopping_ || !decoded_.empty() || reading_done_; });
            if (stopping_ || decoded_.empty()) return;
            item = std::move(decoded_.front());
            decoded_.pop_front();
        }
        Outcome outcome;
        try {
            // The frame's own values; its boil maps made once for every
            // frame that shares its size and boil settings.
            const int index = static_cast<int>(item.first);
            const EffectParams params = params_.at(item.first, h_);
            outcome.frame = apply_frame_effects(item.second, index, params,
                                                *maps_.variation(h_, w_, params, index, rate_),
                                                h_, w_);
            if (finish_) {
                if (!step) step = finish_();
                outcome.frame = step(outcome.frame);
            }
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        item.second.release();
        {
            std::lock_guard lock(mutex_);
            done_.emplace(item.first, std::move(outcome));
        }
        writer_wait_.notify_all();
    }
}

void FramePipeline::shut_down() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    reader_wait_.notify_all();
    chain_wait_.notify_all();
    writer_wait_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

}  // namespace qm
