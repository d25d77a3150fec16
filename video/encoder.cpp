#include "video/encoder.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "system/child_process.h"
#include "system/platform.h"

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
    fs::path exe = platform::executable_dir();
    if (exe.filename() == "MacOS" && exe.parent_path().filename() == "Contents")
        where.resource_dir = exe.parent_path() / "Resources";
#endif
    where.program_dir = fs::absolute(platform::executable_dir());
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

namespace {

// Moves the final file onto the output path, which replaces the intermediate
// there in one step, and removes the intermediate if it lives elsewhere. An
// encoder that reports success without leaving a file changes nothing: the
// intermediate stays the result. A file missing at any point is passed over;
// any other failure is thrown.
void replace_with_final(const std::string& intermediate, const std::string& final_path,
                        const std::string& output) {
    std::error_code ec;
    if (!fs::exists(final_path, ec)) return;
    fs::rename(final_path, output, ec);
    if (ec == std::errc::no_such_file_or_directory) return;
    if (ec) throw fs::filesystem_error("cannot move the encoded file into place", final_path, output, ec);
    if (intermediate == output) return;
    fs::remove(intermediate, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw fs::filesystem_error("cannot remove the intermediate file", intermediate, ec);
}

}  // namespace

std::string final_encode_path(const std::string& output_path) {
    constexpr std::string_view mp4 = ".mp4";
    if (output_path.size() >= mp4.size() &&
        output_path.compare(output_path.size() - mp4.size(), mp4.size(), mp4) == 0)
        return output_path.substr(0, output_path.size() - mp4.size()) + "_final.mp4";
    return output_path + "_final.mp4";
}

bool encode_for_web(const std::string& intermediate_path, const std::string& source_path,
                    const std::string& output_path, const std::optional<std::string>& encoder_path,
                    std::stop_token stop, const std::vector<std::string>& colour_args,
                    const std::vector<std::string>& source_args) {
    const std::string final_path = final_encode_path(output_path);

    ChildCommand encoder;
    encoder.program = encoder_path.value_or("ffmpeg");
    encoder.search_path = !encoder_path;
    encoder.output = ChildOutput::Discard;

    // First attempt: the rendered video with the source's first audio track,
    // if it has one.
    encoder.args = {"-y",       "-i",      intermediate_path, "-i",       source_path,
                    "-c:v",     "libx264", "-preset",         "fast",     "-crf",
                    "18",       "-pix_fmt", "yuv420p",        "-c:a",     "aac",
                    "-b:a",     "192k",    "-map",            "0:v:0",    "-map",
                    "1:a:0?",   "-shortest", "-movflags",     "+faststart"};
    encoder.args.insert(encoder.args.begin() + 3, source_args.begin(), source_args.end());
    encoder.args.insert(encoder.args.end(), colour_args.begin(), colour_args.end());
    encoder.args.push_back(final_path);
    std::optional<int> status;
    try {
        status = wait_child_unless_stopped(start_child(encoder), stop);
    } catch (const std::system_error& e) {
        // No encoder at all leaves the intermediate as the result; an encoder
        // file that exists but cannot be run is the job's failure.
        if (e.code() == std::errc::no_such_file_or_directory) return true;
        throw;
    }
    if (!status) return false;
    if (*status == 0) {
        replace_with_final(intermediate_path, final_path, output_path);
        return true;
    }

    // Second attempt: the video alone. Whatever goes wrong here leaves the
    // intermediate as the result.
    encoder.args = {"-y",      "-i",       intermediate_path, "-c:v",      "libx264",
                    "-preset", "fast",     "-crf",            "18",        "-pix_fmt",
                    "yuv420p", "-movflags", "+faststart"};
    encoder.args.insert(encoder.args.end(), colour_args.begin(), colour_args.end());
    encoder.args.push_back(final_path);
    try {
        status = wait_child_unless_stopped(start_child(encoder), stop);
        if (!status) return false;
        if (*status == 0) replace_with_final(intermediate_path, final_path, output_path);
    } catch (const std::exception&) {
    }
    return true;
}

}  // namespace qm
