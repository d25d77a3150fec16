/*
 * Makes a test clip from a spec, decodes it and keeps the frames in a map behind a mutex, so later
 * calls with the same key skip both steps.
 */
#include "tests/effects/clip_frames.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "tests/support/process.h"

namespace qm::test {

std::vector<cv::Mat> clip_frames(const ClipSpec& spec, int count) {
    static std::mutex mutex;
    static TempDir dir;
    static std::map<std::string, std::vector<cv::Mat>> made;
    const std::string key = spec.pattern + "_" + std::to_string(spec.width) + "x" +
                            std::to_string(spec.height) + "_" + std::to_string(spec.frames) + "_" +
                            spec.codec;
    std::lock_guard lock(mutex);
    // If making or decoding throws, the entry stays empty and the next call tries again.
    auto& frames = made[key];
    if (frames.empty()) {
        const auto path = dir / (key + (spec.codec == "mpeg4" ? ".avi" : ".mp4"));
        make_clip(path, spec);
        frames = decode_frames(path);
        if (frames.empty()) throw std::runtime_error("no frames decoded from " + path.string());
    }
    std::vector<cv::Mat> out;
    // Cloned so that a test writing to its frame leaves the cached pixels alone; a count past the
    // end gives fewer frames.
    for (int i = 0; i < count && i < static_cast<int>(frames.size()); ++i) out.push_back(frames[i].clone());
    return out;
}

}  // namespace qm::test
