// What a rendered file holds, as ffprobe and the MP4 box layout tell it.
#pragma once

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
};

struct VideoInfo {
    std::optional<StreamInfo> video;  // the first video stream
    std::optional<StreamInfo> audio;  // the first audio stream
};

// Decodes the file with ffprobe, counting the frames of the first video stream.
inline VideoInfo probe_video(const std::filesystem::path& file) {
    RunResult r = run({ffprobe_program(), "-v", "error", "-count_frames", "-show_entries",
                       "stream=codec_type,codec_name,pix_fmt,nb_read_frames", "-of", "json",
                       file.string()});
    if (r.exit_code != 0) throw std::runtime_error("ffprobe failed on " + file.string() + ": " + r.err);
    VideoInfo info;
    for (const auto& s : nlohmann::json::parse(r.out).value("streams", nlohmann::json::array())) {
        StreamInfo stream;
        stream.codec = s.value("codec_name", "");
        stream.pix_fmt = s.value("pix_fmt", "");
        if (s.contains("nb_read_frames")) stream.frames = std::stoll(s["nb_read_frames"].get<std::string>());
        std::string type = s.value("codec_type", "");
        if (type == "video" && !info.video) info.video = stream;
        if (type == "audio" && !info.audio) info.audio = stream;
    }
    return info;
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
