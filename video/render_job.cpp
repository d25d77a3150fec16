#include "video/render_job.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <opencv2/videoio.hpp>

#include "effects/chain.h"
#include "effects/integer_math.h"
#include "video/encoder.h"

namespace qm {
namespace {

// The frame count as a 64-bit integer, truncated toward zero; some streams
// report counts far outside the int range (raw H.264 gives about -1.9e14).
long long truncated_count(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9.2e18) return LLONG_MAX;
    if (value <= -9.2e18) return LLONG_MIN;
    return static_cast<long long>(value);
}

// One chain thread per processor, at most four, and no more than the frame
// size allows: each thread holds about a dozen frame-sized buffers at once
// (its frames in flight and the chain's working images, about 75 MB at
// 1080p), and all of them together stay within about 160 MB.
int default_workers(int width, int height) {
    constexpr double budget = 160.0 * 1024 * 1024;
    const double per_worker = 12.0 * 3 * std::max(width, 1) * std::max(height, 1);
    const int by_memory = static_cast<int>(std::clamp(budget / per_worker, 1.0, 4.0));
    const int processors = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    return std::min(processors, by_memory);
}

// Decoding, the frame chain and writing overlap: one reader thread decodes,
// `workers` threads run the chain, and the job's own thread takes the results
// in decode order. At most `capacity` frames are between decoder and writer
// at any time, so memory stays bounded however fast the decoder runs.
//
// A failure belongs to the frame it happened on: next() rethrows it when the
// writer reaches that frame, after every earlier frame was handed out, just
// as if the frames were processed one at a time.
class FramePipeline {
public:
    FramePipeline(cv::VideoCapture& reader, const EffectParams& params, const BoilMaps& maps,
                  int h, int w, int workers)
        : reader_(reader),
          params_(params),
          maps_(maps),
          h_(h),
          w_(w),
          capacity_(2 * workers + 2) {
        try {
            threads_.emplace_back([this] { read_frames(); });
            for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { run_chain(); });
        } catch (...) {
            shut_down();
            throw;
        }
    }

    ~FramePipeline() { shut_down(); }

    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The next processed frame in decode order; false at the end of the
    // stream. Rethrows the failure of that frame (or of reading it).
    bool next(cv::Mat& frame) {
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
            ++next_index_;
        }
        reader_wait_.notify_one();
        if (outcome.failure) std::rethrow_exception(outcome.failure);
        frame = std::move(outcome.frame);
        return true;
    }

private:
    struct Outcome {
        cv::Mat frame;
        std::exception_ptr failure;
    };

    void read_frames() {
        long long index = 0;
        std::exception_ptr failure;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                reader_wait_.wait(lock, [&] { return stopping_ || in_flight_ < capacity_; });
                if (stopping_) break;
                ++in_flight_;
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

    void run_chain() {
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
                outcome.frame = apply_frame_effects(item.second, static_cast<int>(item.first),
                                                    params_, maps_, h_, w_);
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

    void shut_down() {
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

    cv::VideoCapture& reader_;
    const EffectParams& params_;
    const BoilMaps& maps_;
    const int h_;
    const int w_;
    const long long capacity_;

    std::mutex mutex_;
    std::condition_variable reader_wait_;  // a free place, or stopping
    std::condition_variable chain_wait_;   // a decoded frame, the end, or stopping
    std::condition_variable writer_wait_;  // a processed frame or the end
    std::deque<std::pair<long long, cv::Mat>> decoded_;
    std::map<long long, Outcome> done_;
    long long in_flight_ = 0;  // frames taken by the reader and not yet handed out
    long long next_index_ = 0;
    long long frames_read_ = 0;
    bool reading_done_ = false;
    bool stopping_ = false;
    std::exception_ptr read_failure_;

    std::vector<std::thread> threads_;
};

// The job's side of its record: every record goes to the sink, and the job
// keeps the last one for the message-only change before the final encode.
class JobRecords {
public:
    explicit JobRecords(const RecordSink& sink) : sink_(sink), last_(starting_record()) {}

    void replace(JobStatus record) {
        last_ = std::move(record);
        if (sink_) sink_(last_);
    }

    void set_message(const std::string& message) {
        last_.message = message;
        if (sink_) sink_(last_);
    }

private:
    const RecordSink& sink_;
    JobStatus last_;
};

JobStatus processing_record(long long done, long long total) {
    JobStatus record;
    record.status = JobState::processing;
    record.progress = job_progress(done, total);
    record.message = "Frame " + std::to_string(done) + "/" + std::to_string(total);
    return record;
}

// Everything up to the final encode. Returns false when the clip cannot be
// opened. The reader and the writer are closed on every way out.
bool render_frames(const std::string& input_path, const std::string& output_path,
                   const EffectParams& params, int workers, JobRecords& records) {
    cv::VideoCapture reader(input_path);
    if (!reader.isOpened()) return false;

    const double fps = reader.get(cv::CAP_PROP_FPS);
    const int width = saturating_trunc_int(reader.get(cv::CAP_PROP_FRAME_WIDTH));
    const int height = saturating_trunc_int(reader.get(cv::CAP_PROP_FRAME_HEIGHT));
    const long long total = truncated_count(reader.get(cv::CAP_PROP_FRAME_COUNT));

    cv::VideoWriter writer;
    writer.open(output_path, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps,
                cv::Size(width, height), true);
    if (!writer.isOpened())
        throw std::runtime_error("cannot write the video file " + output_path + " (" +
                                 std::to_string(width) + "x" + std::to_string(height) + " at " +
                                 std::to_string(fps) + " fps)");

    const BoilMaps boil_maps = make_boil_maps(height, width, params);

    {
        if (workers <= 0) workers = default_workers(width, height);
        FramePipeline pipeline(reader, params, boil_maps, height, width, workers);
        long long written = 0;
        cv::Mat frame;
        while (pipeline.next(frame)) {
            writer.write(frame);
            frame.release();
            ++written;
            records.replace(processing_record(written, total));
        }
    }  // joins the pipeline's threads; the reader is released by then

    reader.release();
    writer.release();
    return true;
}

// Ends the job in "error". Nothing may escape the job's thread.
void fail(JobRecords& records, std::string description) noexcept {
    try {
        // Some libraries end their descriptions with a line break.
        while (!description.empty() && std::isspace(static_cast<unsigned char>(description.back())))
            description.pop_back();
        records.replace(JobStatus{JobState::error, 0, "Error: " + description, std::nullopt});
    } catch (...) {
    }
}

}  // namespace

long long job_progress(long long done, long long total) {
    if (total == 0) return 0;
    double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    return static_cast<long long>(percent);
}

std::string_view job_state_name(JobState state) {
    switch (state) {
        case JobState::processing: return "processing";
        case JobState::complete: return "complete";
        case JobState::error: return "error";
    }
    return "error";
}

JobStatus starting_record() { return {JobState::processing, 0, "Starting...", std::nullopt}; }

void process_video_task(const RenderJob& job, const RecordSink& report,
                        const RenderOptions& options) {
    JobRecords records(report);
    try {
        if (!render_frames(job.input_path, job.output_path, job.params, options.workers, records)) {
            records.replace(JobStatus{JobState::error, 0, "Cannot open video", std::nullopt});
            return;
        }
        records.set_message("Encoding for web...");
        encode_for_web(job.output_path, job.input_path, job.output_path, job.encoder);
        records.replace(JobStatus{JobState::complete, 100, "Complete!", job.output_path});
    } catch (const std::exception& e) {
        fail(records, e.what());
    } catch (...) {
        fail(records, "unknown failure");
    }
}

}  // namespace qm
