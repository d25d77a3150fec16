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

namespace {

namespace fs = std::filesystem;

constexpr const char* HEADING_FONT_FILE = "EBGaramond12-Bold.otf";

// The path when it names a regular file, after links.
std::optional<fs::path> if_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> find_heading_font(const std::optional<fs::path>& installed_share) {
    if (installed_share)
        if (auto own = if_file(*installed_share / "fonts" / HEADING_FONT_FILE)) return own;
    return if_file(fs::path("/usr/share/fonts/opentype/ebgaramond") / HEADING_FONT_FILE);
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
    const std::optional<fs::path> share = platform::installed_share_dir();
    if (share) config.page_file = if_file(*share / "index.html");
    if (std::error_code ec; share && fs::is_directory(*share / "js", ec))
        config.script_folder = *share / "js";
    config.heading_font = find_heading_font(share);
    // An installed program's folder (/usr/bin) is neither the user's nor
    // writable: its files go where the desktop program keeps them.
    const fs::path folders = share ? platform::data_dir() : platform::executable_dir();
    config.upload_folder = folders / "uploads";
    config.output_folder = folders / "outputs";
    return config;
}

}  // namespace qm
