// Decoders of the previews, kept open between requests where they stopped.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace qm {

// A few decoders kept open after the frames they delivered, so that a request
// for a later frame of the same clip decodes on from there instead of opening
// the file again and decoding from the key frame before the new position,
// which in a clip with key frames seconds apart takes most of a preview's
// time. Jumps backwards or far ahead open and position a decoder as before,
// and so does a read that fails on the way.
//
// A request takes a decoder out of the pool for the time it reads and puts it
// back afterwards, so requests never read through the same decoder at once and
// hold the pool's lock only to take and to put back. Requests for the same
// clip at the same time each read with a decoder of their own.
class DecoderPool {
public:
    // Decoders kept while idle, over all clips; the least recently used one
    // is closed when another is put back.
    static constexpr std::size_t MAX_IDLE = 3;
    // Frames a forward move may decode and drop before it counts as a jump.
    static constexpr int MAX_READ_AHEAD = 48;

    // The frame the decoder delivers after positioning at frame_number (for
    // frame 0 a new decoder reads from the start without positioning), or an
    // empty image when it delivers none. Decoders are kept under a key that
    // names the file as it is (a file that changed is read anew).
    cv::Mat read(const std::string& key, const std::string& path, int frame_number) {
        std::unique_ptr<Idle> idle = take(key, frame_number);
        cv::Mat frame;
        if (idle && read_ahead(*idle, frame_number, frame)) {
            put_back(key, std::move(idle->capture), frame_number + 1);
            return frame;
        }
        idle.reset();  // a decoder that failed on the way is closed
        auto capture = std::make_unique<cv::VideoCapture>(path);
        if (frame_number != 0) capture->set(cv::CAP_PROP_POS_FRAMES, frame_number);
        if (!capture->read(frame) || frame.empty()) return {};
        // Where a decoder stands after a negative position is its own matter.
        if (frame_number >= 0) put_back(key, std::move(capture), frame_number + 1);
        return frame;
    }

    // Keeps an open decoder that stands before frame `next`.
    void put_back(const std::string& key, std::unique_ptr<cv::VideoCapture> capture, int next) {
        std::vector<std::unique_ptr<Idle>> closed;  // closed outside the lock
        std::lock_guard lock(mutex_);
        idle_.push_front(std::make_unique<Idle>(Idle{key, std::move(capture), next}));
        while (idle_.size() > MAX_IDLE) {
            closed.push_back(std::move(idle_.back()));
            idle_.pop_back();
        }
    }

private:
    struct Idle {
        std::string key;
        std::unique_ptr<cv::VideoCapture> capture;
        int next = 0;  // the frame its next read delivers
    };

    static bool reaches(const Idle& idle, int frame_number) {
        return frame_number >= idle.next && frame_number - idle.next <= MAX_READ_AHEAD;
    }

    static bool read_ahead(Idle& idle, int frame_number, cv::Mat& frame) {
        if (!reaches(idle, frame_number)) return false;
        for (int i = idle.next; i < frame_number; ++i)
            if (!idle.capture->grab()) return false;
        return idle.capture->read(frame) && !frame.empty();
    }

    // The idle decoder of the clip that reaches the frame soonest, else none.
    std::unique_ptr<Idle> take(const std::string& key, int frame_number) {
        std::lock_guard lock(mutex_);
        auto best = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if ((*it)->key != key || !reaches(**it, frame_number)) continue;
            if (best == idle_.end() || (*it)->next > (*best)->next) best = it;
        }
        if (best == idle_.end()) return nullptr;
        std::unique_ptr<Idle> taken = std::move(*best);
        idle_.erase(best);
        return taken;
    }

    std::mutex mutex_;
    std::list<std::unique_ptr<Idle>> idle_;  // most recently put back first
};

}  // namespace qm
