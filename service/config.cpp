#include "service/config.h"

#include <iostream>

#include "system/platform.h"
#include "video/encoder.h"

namespace qm {

ServiceConfig default_service_config() {
    ServiceConfig config;
    config.ffmpeg_path = find_ffmpeg();
    std::cerr << ffmpeg_startup_line(config.ffmpeg_path) << std::endl;
    config.upload_folder = platform::executable_dir() / "uploads";
    config.output_folder = platform::executable_dir() / "outputs";
    return config;
}

}  // namespace qm
