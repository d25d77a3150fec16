#include "service/config.h"

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string_view>

#include "system/platform.h"
#include "video/encoder.h"

namespace qm {

std::optional<std::size_t> preview_cache_bytes_from(const char* megabytes) {
    if (!megabytes) return DEFAULT_PREVIEW_CACHE_MB << 20;
    const std::string_view text(megabytes);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value > (std::numeric_limits<std::size_t>::max() >> 20))
        return std::nullopt;
    return value << 20;
}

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
    const char* cache_mb = std::getenv("QM_PREVIEW_CACHE_MB");
    if (auto bytes = preview_cache_bytes_from(cache_mb))
        config.preview_cache_bytes = *bytes;
    else
        std::cerr << "QM_PREVIEW_CACHE_MB is not a whole number of megabytes: " << cache_mb
                  << "; the preview cache keeps " << DEFAULT_PREVIEW_CACHE_MB << " MB" << std::endl;
    config.heading_font = find_heading_font();
    config.upload_folder = platform::executable_dir() / "uploads";
    config.output_folder = platform::executable_dir() / "outputs";
    return config;
}

}  // namespace qm
