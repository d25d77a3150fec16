#include "service/config.h"

#include <iostream>

#include "system/platform.h"
#include "video/encoder.h"

namespace qm {

std::optional<std::filesystem::path> find_heading_font() {
    const std::filesystem::path installed =
        "/usr/share/fonts/opentype/ebgaramond/EBGaramond12-Bold.otf";
    std::error_code ec;
    if (std::filesystem::is_regular_file(installed, ec)) return installed;
    return std::nullopt;
}

ServiceConfig default_service_config() {
    ServiceConfig config;
    config.ffmpeg_path = find_ffmpeg();
    std::cerr << ffmpeg_startup_line(config.ffmpeg_path) << std::endl;
    config.heading_font = find_heading_font();
    config.upload_folder = platform::executable_dir() / "uploads";
    config.output_folder = platform::executable_dir() / "outputs";
    return config;
}

}  // namespace qm
