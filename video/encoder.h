// Locating ffmpeg and the final H.264 encode.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qm {

// Where find_ffmpeg looks; the defaults describe the running process.
struct FfmpegSearch {
    std::optional<std::filesystem::path> resource_dir;  // packaged application only
    std::filesystem::path program_dir;                  // directory of the service's program
    std::string search_path;                            // value of PATH
    std::vector<std::string> well_known;                // taken on existence alone
    std::string executable_name;                        // "ffmpeg" or "ffmpeg.exe"

    static FfmpegSearch for_this_process();
};

std::optional<std::string> find_ffmpeg(const FfmpegSearch& where);
std::optional<std::string> find_ffmpeg();

// The start-up line about the encoder, without the line break.
std::string ffmpeg_startup_line(const std::optional<std::string>& path);

// Where the encoder writes before its result is moved onto the output path:
// the output path with its trailing ".mp4" replaced by "_final.mp4".
std::string final_encode_path(const std::string& output_path);

// Re-encodes the intermediate as H.264 with the source's first audio track
// (with encoder_path, else "ffmpeg" through PATH), falling back to the video
// alone. A stop request kills the running child and returns false at once,
// leaving the files as they stand.
// On success the result replaces the intermediate at output_path; when the
// encoder is missing or both runs fail the intermediate stays. An encoder
// file that exists but cannot be started throws std::system_error.
// colour_args (the labels of the source's colour description) go before the
// output file in both runs. source_args go before the source in the first
// run (such as the part of its audio to take: "-ss", "2.5", "-t", "1").
bool encode_for_web(const std::string& intermediate_path, const std::string& source_path,
                    const std::string& output_path, const std::optional<std::string>& encoder_path,
                    std::stop_token stop = {}, const std::vector<std::string>& colour_args = {},
                    const std::vector<std::string>& source_args = {});

}  // namespace qm
