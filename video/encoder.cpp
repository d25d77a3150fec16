#include "video/encoder.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "service/state.h"

namespace qm {
namespace fs = std::filesystem;

namespace {

bool exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_executable_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The platform's command lookup: the first directory of the search path that
// holds an executable file of that name. An empty entry means the current
// directory.
std::optional<std::string> which(const std::string& name, const std::string& search_path) {
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(':', start);
        if (end == std::string::npos) end = search_path.size();
        std::string dir = search_path.substr(start, end - start);
        fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
        if (is_executable_file(candidate)) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

FfmpegSearch FfmpegSearch::for_this_process() {
    FfmpegSearch where;
#if defined(_WIN32)
    where.executable_name = "ffmpeg.exe";
    where.well_known = {"C:\\ffmpeg\\bin\\ffmpeg.exe", "C:\\Program Files\\ffmpeg\\bin\\ffmpeg.exe"};
#else
    where.executable_name = "ffmpeg";
    where.well_known = {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                        "/opt/local/bin/ffmpeg", "/usr/bin/ffmpeg"};
#endif
#if defined(__APPLE__)
    // Inside an application bundle the program sits in Contents/MacOS and the
    // bundle's resources in Contents/Resources.
    fs::path exe = executable_dir();
    if (exe.filename() == "MacOS" && exe.parent_path().filename() == "Contents")
        where.resource_dir = exe.parent_path() / "Resources";
#endif
    where.program_dir = fs::absolute(executable_dir());
    if (const char* path = std::getenv("PATH")) where.search_path = path;
    return where;
}

std::optional<std::string> find_ffmpeg(const FfmpegSearch& where) {
    std::vector<fs::path> candidates;
    if (where.resource_dir) candidates.push_back(*where.resource_dir / "bin" / where.executable_name);
    candidates.push_back(where.program_dir / "bin" / where.executable_name);
    for (const auto& c : candidates)
        if (is_executable_file(c)) return c.string();

    if (auto found = which("ffmpeg", where.search_path)) return found;

    for (const auto& known : where.well_known)
        if (exists(known)) return known;
    return std::nullopt;
}

std::optional<std::string> find_ffmpeg() { return find_ffmpeg(FfmpegSearch::for_this_process()); }

std::string ffmpeg_startup_line(const std::optional<std::string>& path) {
    if (path) return "ffmpeg: " + *path;
    return "WARNING: ffmpeg not found \u2014 output will lack audio and may not play in browsers.";
}

// ---------------------------------------------------------------------------
// Final encode

void encode_for_web(const std::string&, const std::string&, const std::string&) {
    // Filled in with the render job.
}

}  // namespace qm
