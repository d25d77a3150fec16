// Locating ffmpeg and the final H.264 encode.
#pragma once

#include <filesystem>
#include <optional>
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

// Re-encodes the intermediate as H.264 with the source's first audio track;
// see the outcome table in the implementation.
void encode_for_web(const std::string& intermediate_path, const std::string& source_path,
                    const std::string& output_path);

}  // namespace qm
