/*
 * Serves an image sequence in index order while worker threads decode a bounded number of frames
 * ahead. The workers claim indexes under one mutex, decode without it and store each result or
 * exception in a map by index, from which the consumer takes the index it is due. The constructor
 * decodes the first image itself to fix the size and channels that later frames are held to. The
 * threads begin with start(), which the first grab or read calls when the caller has not, and
 * release() joins them.
 */
#include "video/sequence_reader.h"

#include <algorithm>
#include <climits>

#include <opencv2/imgproc.hpp>

#include "system/processors.h"

namespace qm {
namespace {

// Decoded frames waiting to be handed out take at most about this much
// memory (at least two frames): 30 frames of 1080p with alpha, 7 of 4K.
constexpr double AHEAD_BYTES = 256.0 * 1024 * 1024;

// A 1080p PNG takes 8 to 10 ms of one processor to decode, and the render
// takes one frame every 3 ms or more even on many processors: four threads
// keep ahead of it.
constexpr unsigned MOST_THREADS = 4;

}  // namespace

SequenceReader::SequenceReader(ImageSequence sequence, int threads)
    : sequence_(std::move(sequence)), threads_wanted_(threads) {
    // Checked before front() below, which is undefined on an empty list.
    if (sequence_.frames.empty())
        throw SequenceError(SequenceError::Kind::no_images, "No images found");
    int depth = 8;
    first_image_ = read_sequence_image(sequence_.frames.front(), depth);
    const cv::Mat& first = first_image_;
    figures_.total_frames = static_cast<int>(std::min<std::size_t>(sequence_.frames.size(), INT_MAX));
    figures_.width = first.cols;
    figures_.height = first.rows;
    figures_.alpha = first.channels() == 4;
    figures_.bit_depth = depth;
    end_ = static_cast<long long>(sequence_.frames.size());
}

SequenceReader::~SequenceReader() { release(); }

// Runs the caller's `wanted` function with mutex_ held, so that function must not call back into
// the reader. Returns end_ when no wanted index is left, which makes the threads finish.
long long SequenceReader::next_wanted(long long index) const {
    while (index < end_ && !wanted(index)) ++index;
    return index;
}

void SequenceReader::start(long long first, long long end, std::function<bool(long long)> wanted) {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    wanted_ = std::move(wanted);
    // An `end` past the last image is cut to the image count. A `first` at or beyond `end` leaves
    // nothing to hand out: the threads return at once and reads give false.
    end_ = std::clamp(end, 0LL, static_cast<long long>(sequence_.frames.size()));
    next_out_ = std::max(0LL, first);
    // A run that begins later never asks for image 0, so its pixels are freed here, and the flag
    // keeps decode() from handing out the emptied image.
    if (next_out_ > 0 && !first_taken_.exchange(true)) first_image_.release();
    next_decode_ = next_wanted(next_out_);
    const double frame_bytes =
        static_cast<double>(figures_.width) * figures_.height * (figures_.alpha ? 4 : 3);
    const long long threads = threads_wanted_ > 0
                                  ? threads_wanted_
                                  : std::clamp(usable_processors(), 1u, MOST_THREADS);
    // For 1080p BGR a frame is 6,220,800 bytes, so the memory allows 43 frames, but four threads
    // limit it to 6: one in work for each thread and two spare. Very large frames still get 2.
    ahead_ = std::clamp(static_cast<long long>(AHEAD_BYTES / std::max(frame_bytes, 1.0)), 2LL,
                        threads + 2);
    // Threads beyond ahead_ could never have a frame to work on.
    for (long long i = 0; i < std::min(threads, ahead_); ++i)
        threads_.emplace_back([this] { decode_ahead(); });
}

// Called without mutex_ held, by the decoding threads and by next(). The atomic exchange gives the
// image kept from the constructor to one caller; index 0 asked for again is read from its file.
cv::Mat SequenceReader::decode(long long index) {
    if (index == 0 && !first_taken_.exchange(true)) return std::move(first_image_);
    const std::filesystem::path& path = sequence_.frames[static_cast<std::size_t>(index)];
    int depth = 8;
    cv::Mat frame = read_sequence_image(path, depth);
    if (frame.cols != figures_.width || frame.rows != figures_.height)
        throw SequenceError(SequenceError::Kind::mixed_sizes,
                            "Images of different sizes in the sequence: " + path.filename().string() +
                                " is " + std::to_string(frame.cols) + "x" + std::to_string(frame.rows) +
                                ", " + sequence_.frames.front().filename().string() + " is " +
                                std::to_string(figures_.width) + "x" + std::to_string(figures_.height));
    if (figures_.alpha && frame.channels() == 3) cv::cvtColor(frame, frame, cv::COLOR_BGR2BGRA);
    if (!figures_.alpha && frame.channels() == 4) cv::cvtColor(frame, frame, cv::COLOR_BGRA2BGR);
    return frame;
}

void SequenceReader::decode_ahead() {
    for (;;) {
        long long index = 0;
        {
            std::unique_lock lock(mutex_);
            // Frames in work count as well as finished ones, or several threads could pass the
            // limit together. The frame the reader waits for cannot be starved: indexes are
            // claimed in ascending order, so while it is unclaimed nothing later takes up room.
            decoder_wait_.wait(lock, [&] {
                return stopping_ || next_decode_ >= end_ ||
                       static_cast<long long>(decoded_.size()) + in_flight_ < ahead_;
            });
            if (stopping_ || next_decode_ >= end_) return;
            index = next_decode_;
            // Claiming and advancing under one lock keeps two threads from taking the same index.
            next_decode_ = next_wanted(index + 1);
            ++in_flight_;
        }
        Outcome outcome;
        try {
            outcome.frame = decode(index);
        } catch (...) {
            outcome.failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            // The count moves from in_flight_ to decoded_ under one lock, so no thread sees room
            // that is not there.
            --in_flight_;
            decoded_.emplace(index, std::move(outcome));
        }
        reader_wait_.notify_all();
    }
}

bool SequenceReader::grab() {
    cv::Mat frame;
    return next(frame, false);
}

bool SequenceReader::read(cv::Mat& frame) { return next(frame, true); }

bool SequenceReader::next(cv::Mat& frame, bool keep) {
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        started = started_;
    }
    // Called outside the lock because start() takes the same mutex, which is not recursive.
    if (!started) start(0, end_);
    Outcome outcome;
    {
        std::unique_lock lock(mutex_);
        const long long index = next_out_;
        if (index >= end_ || stopping_) return false;
        ++next_out_;
        // The threads skip such an index, so waiting for it in decoded_ would never end.
        if (!wanted(index)) {
            // Not decoded ahead: read here, when it is read at all.
            lock.unlock();
            if (keep) frame = decode(index);
            return true;
        }
        reader_wait_.wait(lock, [&] { return decoded_.count(index) > 0; });
        auto it = decoded_.find(index);
        outcome = std::move(it->second);
        decoded_.erase(it);
    }
    // One frame taken out makes room for one more, so waking one thread is enough.
    decoder_wait_.notify_one();
    // A frame passed over drops its failure too. On a read the failure is thrown after next_out_
    // has advanced, so the following call goes on with the next frame.
    if (!keep) return true;
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    frame = std::move(outcome.frame);
    return true;
}

void SequenceReader::release() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Keeps a later grab or read from starting threads again.
        started_ = true;
    }
    decoder_wait_.notify_all();
    // Joined without mutex_, which a thread in mid-decode still needs to store its result. A
    // second call, such as the destructor's, finds no threads left.
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
    std::lock_guard lock(mutex_);
    decoded_.clear();
}

}  // namespace qm
