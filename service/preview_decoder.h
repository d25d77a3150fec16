// The decoder of the last single-frame preview, kept open where it stopped.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

namespace qm {

// The decoder of the last single-frame preview, kept open where it stopped.
// Moving the frame slider forward then decodes on from there instead of
// opening the file again and decoding from the key frame before the new
// position, which in a clip with key frames seconds apart takes most of a
// preview's time. Jumps backwards or far ahead open and position a decoder
// as before, and so does a read that fails on the way.
class PreviewDecoder {
public:
    cv::Mat read(const std::string& path, int frame_number) {
        std::unique_ptr<cv::VideoCapture> cap = take(path);
        cv::Mat frame;
        if (cap && !read_ahead(*cap, frame_number, frame)) cap.reset();
        if (!cap) {
            cap = std::make_unique<cv::VideoCapture>(path);
            cap->set(cv::CAP_PROP_POS_FRAMES, frame_number);
            if (!cap->read(frame)) return {};
        }
        keep(path, std::move(cap));
        return frame;
    }

private:
    // Frames a forward move may decode and drop before it counts as a jump.
    static constexpr int MAX_READ_AHEAD = 48;

    static bool read_ahead(cv::VideoCapture& cap, int frame_number, cv::Mat& frame) {
        const int next = static_cast<int>(cap.get(cv::CAP_PROP_POS_FRAMES));
        if (frame_number < next || frame_number - next > MAX_READ_AHEAD) return false;
        for (int i = next; i < frame_number; ++i)
            if (!cap.grab()) return false;
        return cap.read(frame) && !frame.empty();
    }

    std::unique_ptr<cv::VideoCapture> take(const std::string& path) {
        std::lock_guard lock(mutex_);
        if (path_ != path) return nullptr;
        return std::move(cap_);
    }

    void keep(const std::string& path, std::unique_ptr<cv::VideoCapture> cap) {
        std::unique_ptr<cv::VideoCapture> old;  // released outside the lock
        std::lock_guard lock(mutex_);
        old = std::move(cap_);
        path_ = path;
        cap_ = std::move(cap);
    }

    std::mutex mutex_;
    std::string path_;
    std::unique_ptr<cv::VideoCapture> cap_;
};


}  // namespace qm
