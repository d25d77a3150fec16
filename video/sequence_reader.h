// The frames of an image sequence read straight from its files: decoded on
// threads of their own a few frames ahead of the one asked for, and handed
// out in number order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "video/image_sequence.h"

namespace qm {

class SequenceReader {
public:
    // Reads the first image for the sequence's figures: its size, whether it
    // has alpha and its depth. Every frame comes out as that first one: 8-bit
    // BGRA where it has alpha (images without alpha get it opaque), else BGR
    // (any alpha dropped). `threads`: the decoding threads, 0 for one per
    // processor (at most four). Throws SequenceError when the first image
    // cannot be read, or the sequence has none.
    explicit SequenceReader(ImageSequence sequence, int threads = 0);
    ~SequenceReader();
    SequenceReader(const SequenceReader&) = delete;
    SequenceReader& operator=(const SequenceReader&) = delete;

    // The figures of the sequence (total_frames its number of images).
    const SequenceClip& figures() const { return figures_; }

    // The frames handed out run from index `first` (0: the first image) up
    // to `end`; `wanted`, when given, tells which of them are read (the rest
    // are passed over with grab() and not decoded ahead). Called once, before
    // the first grab or read; without it the frames run from the first image
    // to the last.
    void start(long long first, long long end, std::function<bool(long long)> wanted = {});

    // Passes over the next frame; false at the end.
    bool grab();
    // The next frame; false at the end. Throws SequenceError naming the
    // file of a frame that cannot be decoded or has another size than the
    // first (unreadable, mixed_sizes), once every frame before it was
    // handed out.
    bool read(cv::Mat& frame);
    // Ends the decoding threads; nothing more is read.
    void release();

private:
    struct Outcome {
        cv::Mat frame;
        std::exception_ptr failure;
    };

    cv::Mat decode(long long index);
    void decode_ahead();
    // The next frame, decoded when `keep`.
    bool next(cv::Mat& frame, bool keep);
    bool wanted(long long index) const { return !wanted_ || wanted_(index); }
    // The next index the threads decode at or after `index`.
    long long next_wanted(long long index) const;

    const ImageSequence sequence_;
    SequenceClip figures_;
    // The first image, read for the figures, until it is handed out.
    cv::Mat first_image_;
    std::atomic<bool> first_taken_{false};
    int threads_wanted_ = 0;
    long long end_ = 0;
    std::function<bool(long long)> wanted_;

    std::mutex mutex_;
    std::condition_variable decoder_wait_;  // room ahead, or stopping
    std::condition_variable reader_wait_;   // a decoded frame
    std::map<long long, Outcome> decoded_;
    long long next_out_ = 0;     // the index of the next frame handed out
    long long next_decode_ = 0;  // the next index a thread takes
    long long ahead_ = 0;      // frames decoded or being decoded and not yet handed out, at most
    long long in_flight_ = 0;  // frames being decoded
    bool started_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace qm
