// The service's configuration: built once at start-up by the program that
// hosts the service, then passed to it and only read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// Target length in seconds of the looping clip made from an uploaded GIF.
inline constexpr double DEFAULT_GIF_DURATION = 5.0;

struct ServiceConfig {
    std::filesystem::path upload_folder;  // stored uploads and received GIFs
    std::filesystem::path output_folder;  // renders and their temporary files
    bool desktop_mode = false;            // inside the desktop window
    std::optional<std::string> ffmpeg_path;  // the encoder found at start-up
    // The headings' bold face (EB Garamond, weight 700), when installed.
    std::optional<std::filesystem::path> heading_font;
    std::string host = "0.0.0.0";
    int port = 5050;  // 0 picks a free port
    double gif_duration = DEFAULT_GIF_DURATION;
};

// The EB Garamond bold face of Debian's fonts-ebgaramond, when it is
// installed; without it the headings fall back to the page's other faces.
std::optional<std::filesystem::path> find_heading_font();

// The standalone configuration: locates the encoder and prints its start-up
// line on standard error, locates the heading face, and puts the folders
// beside the program (created when the service starts). Hosts change what
// they need before starting the service.
ServiceConfig default_service_config();

}  // namespace qm
