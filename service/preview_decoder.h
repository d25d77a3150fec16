// Decoders of the previews, kept open between requests where they stopped.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "video/video_packets.h"

namespace qm {

// A few decoders kept open after the frames they delivered, so that a request
// for a later frame of the same clip decodes on from there instead of opening
// the file again and decoding from the key frame before the new position,
// which in a clip with key frames seconds apart takes most of a preview's
// time. A move further ahead goes on decoding too where the clip's index
// shows no key frame between the decoder and the frame: positioning would
// decode from the key frame before the frame, which is further back. Jumps
// backwards or past a key frame open and position a decoder as before, and
// so does a read that fails on the way.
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
    // Frames a forward move with no key frame on the way may decode and drop
    // (a bound for a container whose index misleads).
    static constexpr int MAX_DECODE_ON = 300;
    // Clips whose key frames are remembered.
    static constexpr std::size_t MAX_INDEXED = 8;

    // The frame the decoder delivers after positioning at frame_number (for
    // frame 0 a new decoder reads from the start without positioning), or an
    // empty image when it delivers none. Decoders are kept under a key that
    // names the file as it is (a file that changed is read anew).
    cv::Mat read(const std::string& key, const std::string& path, int frame_number) {
        const std::shared_ptr<const std::vector<int>> keys = key_frames(key, path);
        std::unique_ptr<Idle> idle = take(key, frame_number, *keys);
        cv::Mat frame;
        if (idle && read_ahead(*idle, frame_number, frame)) {
            put_back(key, std::move(idle->capture), frame_number + 1);
            return frame;
        }
        idle.reset();  // a decoder that failed on the way is closed
        opened_.fetch_add(1, std::memory_order_relaxed);
        auto capture = std::make_unique<cv::VideoCapture>(path);
        if (frame_number != 0) capture->set(cv::CAP_PROP_POS_FRAMES, frame_number);
        if (!capture->read(frame) || frame.empty()) return {};
        // Where a decoder stands after a negative position is its own matter.
        if (frame_number >= 0) put_back(key, std::move(capture), frame_number + 1);
        return frame;
    }

    // Decoders opened to read a frame so far (those that only tell a clip's
    // facts aside).
    std::size_t opened() const { return opened_.load(std::memory_order_relaxed); }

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

    // Whether going on from the decoder to the frame decodes no more than
    // opening and positioning one would (about): a short way, or no key
    // frame after the decoder up to the frame. `keys` is in order.
    static bool reaches(const Idle& idle, int frame_number, const std::vector<int>& keys) {
        if (frame_number < idle.next) return false;
        const int way = frame_number - idle.next;
        if (way <= MAX_READ_AHEAD) return true;
        if (way > MAX_DECODE_ON || keys.empty()) return false;
        const auto after = std::upper_bound(keys.begin(), keys.end(), idle.next);
        return after == keys.end() || *after > frame_number;
    }

    static bool read_ahead(Idle& idle, int frame_number, cv::Mat& frame) {
        for (int i = idle.next; i < frame_number; ++i)
            if (!idle.capture->grab()) return false;
        return idle.capture->read(frame) && !frame.empty();
    }

    // The idle decoder of the clip that reaches the frame soonest, else none.
    std::unique_ptr<Idle> take(const std::string& key, int frame_number,
                               const std::vector<int>& keys) {
        std::lock_guard lock(mutex_);
        auto best = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if ((*it)->key != key || !reaches(**it, frame_number, keys)) continue;
            if (best == idle_.end() || (*it)->next > (*best)->next) best = it;
        }
        if (best == idle_.end()) return nullptr;
        std::unique_ptr<Idle> taken = std::move(*best);
        idle_.erase(best);
        return taken;
    }

    // The clip's key frames from its index, read once (outside the lock)
    // and remembered for the last few clips.
    std::shared_ptr<const std::vector<int>> key_frames(const std::string& key,
                                                       const std::string& path) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = indexed_.begin(); it != indexed_.end(); ++it)
                if (it->first == key) {
                    indexed_.splice(indexed_.begin(), indexed_, it);
                    return it->second;
                }
        }
        std::vector<int> keys;
        if (std::optional<VideoPackets> packets = VideoPackets::open(path))
            keys = packets->indexed_key_frames();
        auto found = std::make_shared<const std::vector<int>>(std::move(keys));
        std::lock_guard lock(mutex_);
        indexed_.emplace_front(key, found);
        if (indexed_.size() > MAX_INDEXED) indexed_.pop_back();
        return found;
    }

    std::mutex mutex_;
    std::list<std::unique_ptr<Idle>> idle_;  // most recently put back first
    std::list<std::pair<std::string, std::shared_ptr<const std::vector<int>>>> indexed_;
    std::atomic<std::size_t> opened_{0};
};

}  // namespace qm
