// Feeds arbitrary bytes to the GIF decoder and to the clip loading used by
// GIF uploads. Decoding may fail, but only with a std::runtime_error, and
// what it delivers must be consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <stdexcept>

#include "video/gif_decoder.h"

namespace {

// Small, so that inputs stating big pictures stay quick and the limit
// itself is reached often.
constexpr std::size_t kMemoryLimit = std::size_t{4} << 20;

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto source = qm::GifSource::memory(std::span(data, size));

    try {
        qm::DecodedGif gif = qm::decode_gif_source(source, kMemoryLimit);
        require(gif.frames.size() == gif.durations_ms.size());
        for (std::size_t i = 0; i < gif.frames.size(); ++i) {
            require(gif.frames[i].type() == CV_8UC3);
            require(gif.frames[i].size() == gif.frames[0].size());
            require(gif.durations_ms[i] >= 10);
        }
    } catch (const std::runtime_error&) {
    }

    try {
        qm::GifClip clip = qm::load_gif_clip(source, 5.0, kMemoryLimit);
        require(clip.plan.fps >= 10.0 && clip.plan.fps <= 30.0);
        require(clip.plan.frame_indices.size() == static_cast<std::size_t>(clip.plan.total_frames));
        for (int index : clip.plan.frame_indices) {
            require(index >= 0 && static_cast<std::size_t>(index) < clip.pictures.size());
            const cv::Mat& picture = clip.pictures[static_cast<std::size_t>(index)];
            require(picture.rows == clip.height && picture.cols == clip.width);
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
