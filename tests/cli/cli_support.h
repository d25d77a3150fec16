// Helpers of the quivermark-render tests: running the program, decoding
// what it wrote, and the media they share.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/service.h"

namespace qm::test {

// The built quivermark-render.
std::string render_program();

// Runs quivermark-render with the arguments in the folder `cwd`.
RunResult run_render(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     const SpawnOptions& options = {});

// The decoded frames of the first video stream, as raw bytes in the
// stream's own pixel format, one string per frame.
std::vector<std::string> decoded_frames(const std::filesystem::path& file);

// The presentation times of the first video stream's frames, as ffprobe
// prints them.
std::vector<std::string> frame_times(const std::filesystem::path& file);

// The duration in seconds of the first audio stream; negative without one.
double audio_duration(const std::filesystem::path& file);

// The lowest per-frame PSNR (in dB; 1000 for identical frames) of a against
// b over all frames, and how many frames were compared.
struct PsnrResult {
    double lowest = 0;
    int frames = 0;
};
PsnrResult frame_psnr(const std::filesystem::path& a, const std::filesystem::path& b);

// Joins video-only chunks with the concat demuxer and stream copy, then adds
// the first audio track of `source` once, as a farm's join does.
void join_chunks(const std::vector<std::filesystem::path>& chunks,
                 const std::filesystem::path& source, const std::filesystem::path& output);

// Uploads the clip, renders it through /process with the JSON body (to
// which the upload's id is added) and waits for the job; the output file.
std::filesystem::path render_with_service(const Service& service, const std::filesystem::path& clip,
                                          const std::string& client_name, nlohmann::json body);

// The non-empty lines of a text.
std::vector<std::string> lines_of(const std::string& text);

// Every entry of a folder, by name, hidden ones included.
std::vector<std::string> folder_entries(const std::filesystem::path& folder);

}  // namespace qm::test
