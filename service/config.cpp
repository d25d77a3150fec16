/*
 * Works out the service's start-up configuration from defaults, environment variables and the
 * place the program is installed in. The four numeric variables follow one contract: an unset one
 * gives the default, a valid one its value, and bad text gives nothing, on which
 * default_service_config prints a warning and leaves the field as ServiceConfig initialised it.
 * Bad input therefore does not stop the start.
 */
#include "service/config.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string_view>

#include "system/platform.h"
#include "system/processors.h"
#include "video/encoder.h"

namespace qm {

std::optional<std::size_t> preview_cache_bytes_from(const char* megabytes) {
    if (!megabytes) return DEFAULT_PREVIEW_CACHE_MB << 20;
    const std::string_view text(megabytes);
    std::size_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "64MB" stops early, and a sign or a leading space fails. The
    // last test keeps the shift by 20 bits from overflowing. 0 is accepted and gives 0 bytes.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
        value > (std::numeric_limits<std::size_t>::max() >> 20))
        return std::nullopt;
    return value << 20;
}

namespace {

// A whole number from min to max, nothing for anything else.
std::optional<long long> whole_number(std::string_view text, long long min, long long max) {
    // Signed, so that "-1" is read as a number and then refused by the range; a number too large
    // for the type fails through the error code.
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
        value > max)
        return std::nullopt;
    return value;
}

}  // namespace

int default_max_renders(unsigned processors) {
    // The division drops the remainder: 6 processors give 0, raised to 1, and 20 give 2.
    return static_cast<int>(std::max(1u, processors / 7));
}

int default_max_renders() { return default_max_renders(usable_processors()); }

int default_preview_workers(unsigned processors) {
    // One processor still gives 2 workers, 3 give 3, and 16 give 4.
    return static_cast<int>(std::clamp(processors, 2u, 4u));
}

int default_preview_workers() { return default_preview_workers(usable_processors()); }

std::optional<int> max_renders_from(const char* renders) {
    // Null must be caught before whole_number, whose string_view cannot be made from a null
    // pointer.
    if (!renders) return default_max_renders();
    if (auto value = whole_number(renders, 1, 1024)) return static_cast<int>(*value);
    return std::nullopt;
}

std::optional<std::size_t> max_upload_bytes_from(const char* megabytes) {
    if (!megabytes) return DEFAULT_MAX_UPLOAD_MB << 20;
    // At most a pebibyte: the byte count stays far inside its type.
    if (auto value = whole_number(megabytes, 1, 1LL << 30)) return static_cast<std::size_t>(*value) << 20;
    return std::nullopt;
}

// 0 is a valid answer here, unlike for renders and uploads, and is passed on as 0 rather than
// replaced by the default.
std::optional<int> keep_days_from(const char* days) {
    if (!days) return DEFAULT_KEEP_DAYS;
    // At most about a hundred years: the cut-off stays a valid time.
    if (auto value = whole_number(days, 0, 36500)) return static_cast<int>(*value);
    return std::nullopt;
}

namespace {

namespace fs = std::filesystem;

constexpr const char* HEADING_FONT_FILE = "EBGaramond12-Bold.otf";

// The path when it names a regular file, after links.
std::optional<fs::path> if_file(const fs::path& path) {
    // With an error code, a missing or unreadable path counts as no file instead of throwing.
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
}

}  // namespace

// The installation's own copy wins over the system's font folder. With neither, the result is
// empty and the font route answers 404.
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
    // The text is printed only on failure, which an unset variable never causes, so the pointer in
    // the warning is not null. The three blocks below rely on the same rule.
    if (auto bytes = preview_cache_bytes_from(cache_mb))
        config.preview_cache_bytes = *bytes;
    else
        std::cerr << "QM_PREVIEW_CACHE_MB is not a whole number of megabytes: " << cache_mb
                  << "; the preview cache keeps " << DEFAULT_PREVIEW_CACHE_MB << " MB" << std::endl;
    const char* renders = std::getenv("QM_MAX_RENDERS");
    if (auto value = max_renders_from(renders))
        config.max_renders = *value;
    else
        std::cerr << "QM_MAX_RENDERS is not a whole number of 1 or more: " << renders << "; "
                  << config.max_renders << " at once" << std::endl;
    const char* upload_mb = std::getenv("QM_MAX_UPLOAD_MB");
    if (auto bytes = max_upload_bytes_from(upload_mb))
        config.max_upload_bytes = *bytes;
    else
        std::cerr << "QM_MAX_UPLOAD_MB is not a whole number of megabytes (1 or more): " << upload_mb
                  << "; uploads are limited to " << DEFAULT_MAX_UPLOAD_MB << " MB" << std::endl;
    const char* days = std::getenv("QM_KEEP_DAYS");
    if (auto value = keep_days_from(days))
        config.keep_days = *value;
    else
        std::cerr << "QM_KEEP_DAYS is not a whole number of days: " << days << "; unused files are kept "
                  << config.keep_days << " days" << std::endl;
    const std::optional<fs::path> share = platform::installed_share_dir();
    // Left empty without an installed page, and the index route then serves the compiled one.
    if (share) config.page_file = if_file(*share / "index.html");
    // Only the folder is checked: page_script falls back to the compiled module for a file it
    // cannot read.
    if (std::error_code ec; share && fs::is_directory(*share / "js", ec))
        config.script_folder = *share / "js";
    config.heading_font = find_heading_font(share);
    // An installed program's folder (/usr/bin) is neither the user's nor
    // writable: its files go where the desktop program keeps them.
    const fs::path folders = share ? platform::data_dir() : platform::executable_dir();
    // Only the paths are set here; the Service constructor creates the folders, so a host can
    // change them before that.
    config.upload_folder = folders / "uploads";
    config.output_folder = folders / "outputs";
    return config;
}

}  // namespace qm
