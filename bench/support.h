// What the benchmarks share: a scratch folder and media made with ffmpeg.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qm::bench {

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs ffmpeg quietly with these arguments; throws when it fails.
void run_ffmpeg(const std::vector<std::string>& args);

// Writes `frames` frames of an ffmpeg test source ("testsrc2", ...) at the
// given size and rate: H.264 for .mp4 names, an animated GIF for .gif names.
void make_media(const std::filesystem::path& path, int width, int height, int frames,
                int fps = 30, const std::string& pattern = "testsrc2");

}  // namespace qm::bench
