// The render's frame pipeline: decoding, the frame chain and the hand-off to
// the writer, overlapped on threads of their own.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "effects/boil_map_cache.h"
#include "effects/frame_rate.h"
#include "effects/keyframes.h"
#include "video/clip_reader.h"
#include "video/export_options.h"

namespace qm {

// The chain threads a render of frames of this size runs by default.
int default_workers(int width, int height);

// A step each chain thread runs on the chain's frames after the chain (the
// conversion into the encoder's pixels, say), made once per thread so that
// it may keep state of its own, and given that thread's frames in any order.
using FrameStep = std::function<cv::Mat(const cv::Mat& frame)>;
using FrameStepMaker = std::function<FrameStep()>;

// Decoding, the frame chain and writing overlap: one reader thread decodes,
// `workers` threads run the chain (each running its frames' bands itself
// where they are as many as the processors the chain may use, else
// spreading them), and the job's own thread takes the results
// in decode order. At most `capacity` frames (two more than the workers) are
// between decoder and writer at any time, so memory stays bounded however
// fast the decoder runs.
//
// A failure belongs to the frame it happened on: next() rethrows it when the
// writer reaches that frame, after every earlier frame was handed out, just
// as if the frames were processed one at a time.
class FramePipeline {
public:
    // Frames are numbered from first_index (the chain's frame index) and read
    // until end_index or the end of the stream; those the selection leaves
    // out are passed over undecoded. With `finish`, every thread
    // runs the step it makes on each of its frames after the chain; what the
    // step returns is what next() hands out, and its failures are the
    // frame's.
    FramePipeline(ClipReader& reader, const AnimatedParams& params, BoilMapCache& maps,
                  const FrameRate& rate, int h, int w, int workers, long long first_index,
                  long long end_index, const FrameSelection& selection,
                  FrameStepMaker finish = {});
    ~FramePipeline();

    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The next processed frame in decode order; false at the end of the
    // stream. Rethrows the failure of that frame (or of reading it).
    bool next(cv::Mat& frame);

private:
    struct Outcome {
        cv::Mat frame;
        std::exception_ptr failure;
    };

    void read_frames();
    void run_chain();
    void shut_down();

    ClipReader& reader_;
    const FrameSelection selection_;
    const AnimatedParams& params_;
    BoilMapCache& maps_;
    const FrameRate rate_;
    const FrameStepMaker finish_;
    const int h_;
    const int w_;
    const long long capacity_;
    const long long end_index_;

    std::mutex mutex_;
    std::condition_variable reader_wait_;  // a free place, or stopping
    std::condition_variable chain_wait_;   // a decoded frame, the end, or stopping
    std::condition_variable writer_wait_;  // a processed frame or the end
    std::deque<std::pair<long long, cv::Mat>> decoded_;
    std::map<long long, Outcome> done_;
    long long in_flight_ = 0;  // frames taken by the reader and not yet handed out
    long long next_index_;
    long long frames_read_;
    bool reading_done_ = false;
    bool stopping_ = false;
    std::exception_ptr read_failure_;

    std::vector<std::thread> threads_;
};

}  // namespace qm
