// What a rendered file holds, as ffprobe and the MP4 box layout tell it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/media.h"
#include "tests/support/process.h"

namespace qm::test {

struct StreamInfo {
    std::string codec;
    std::string pix_fmt;  // video only
    long long frames = -1;  // decoded frames (video only)
    // The colour description as ffprobe names it ("bt709", "unknown"...);
    // video only.
    std::string color_space, color_primaries, color_transfer, color_range;
};

struct VideoInfo {
    std::optional<StreamInfo> video;  // the first video stream
    std::optional<StreamInfo> audio;  // the first audio stream
};

// Decodes the file with ffprobe, counting the frames of the first video stream.
inline VideoInfo probe_video(const std::filesystem::path& file) {
    RunResult r = run({ffprobe_program(), "-v", "error", "-count_frames", "-show_entries",
                       "stream=codec_type,codec_name,pix_fmt,nb_read_frames,color_space,"
                       "color_primaries,color_transfer,color_range",
                       "-of", "json",
                       file.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffprobe failed on " + file.string() + ": " + r.err);
    VideoInfo info;
    for (const auto& s : nlohmann::json::parse(r.out).value("streams", nlohmann::json::array())) {
        StreamInfo stream;
        stream.codec = s.value("codec_name", "");
        stream.pix_fmt = s.value("pix_fmt", "");
        stream.color_space = s.value("color_space", "unknown");
        stream.color_primaries = s.value("color_primaries", "unknown");
        stream.color_transfer = s.value("color_transfer", "unknown");
        stream.color_range = s.value("color_range", "unknown");
        if (s.contains("nb_read_frames")) stream.frames = std::stoll(s["nb_read_frames"].get<std::string>());
        std::string type = s.value("codec_type", "");
        if (type == "video" && !info.video) info.video = stream;
        if (type == "audio" && !info.audio) info.audio = stream;
    }
    return info;
}

// The colour of the first frame's centre as ffmpeg decodes it into RGB,
// which follows the file's colour description.
inline std::array<int, 3> centre_rgb(const std::filesystem::path& file) {
    RunResult r = run({ffmpeg_program(), "-nostdin", "-v", "error", "-i", file.string(),
                       "-frames:v", "1", "-vf", "crop=2:2:iw/2:ih/2", "-f", "rawvideo", "-pix_fmt",
                       "rgb24", "pipe:1"});
    if (r.exit_code != 0 || r.out.size() < 3)
        throw std::runtime_error("ffmpeg cannot decode " + file.string() + ": " + r.err);
    return {static_cast<unsigned char>(r.out[0]), static_cast<unsigned char>(r.out[1]),
            static_cast<unsigned char>(r.out[2])};
}

// The four-character types of the top-level MP4 boxes, in file order.
inline std::vector<std::string> top_level_boxes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + file.string());
    in.seekg(0, std::ios::end);
    const std::uint64_t end = static_cast<std::uint64_t>(in.tellg());
    std::vector<std::string> boxes;
    std::uint64_t at = 0;
    while (at + 8 <= end) {
        in.seekg(static_cast<std::streamoff>(at));
        unsigned char head[16];
        in.read(reinterpret_cast<char*>(head), 8);
        std::uint64_t size = (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        std::string type(reinterpret_cast<char*>(head + 4), 4);
        if (size == 1) {
            in.read(reinterpret_cast<char*>(head + 8), 8);
            size = 0;
            for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
        } else if (size == 0) {
            size = end - at;
        }
        if (size < 8) throw std::runtime_error("malformed box in " + file.string());
        boxes.push_back(type);
        at += size;
    }
    return boxes;
}

}  // namespace qm::test
