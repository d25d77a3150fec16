/*
 * Runs quivermark-render, ffmpeg and ffprobe as child processes and turns what they print or write
 * into values that tests can compare. run_render hands back the result whatever the exit status,
 * so tests can look at failures, while the ffmpeg and ffprobe calls go through checked, which
 * throws. Intermediate files live in a TempDir local to each function. render_with_service takes
 * the other route, over HTTP: it uploads, posts the job and polls its status until it ends.
 */
#include "tests/cli/cli_support.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/media.h"

namespace qm::test {
namespace fs = std::filesystem;

std::string render_program() {
    return QM_RENDER_PATH;
}

RunResult run_render(const std::vector<std::string>& args, const fs::path& cwd,
                     const SpawnOptions& options) {
    std::vector<std::string> argv = {render_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    // Works on a copy, in which the cwd argument replaces any cwd set in the caller's options.
    SpawnOptions spawn_options = options;
    spawn_options.cwd = cwd;
    return run(argv, spawn_options, std::chrono::minutes(10));
}

namespace {

// Throws with the tool's own error text, so a failed probe or decode cannot pass for an empty
// result.
RunResult checked(const std::vector<std::string>& argv) {
    RunResult r = run(argv, {}, std::chrono::minutes(5));
    if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r;
}

// Without a newline find returns npos and the whole text comes back; an empty text stays empty,
// which audio_duration relies on.
std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

// Decodes the stream twice, once in full and once for a single frame, and uses the size of the
// second file to cut up the first.
std::vector<std::string> decoded_frames(const fs::path& file) {
    const RunResult probe =
        checked({ffprobe_program(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=width,height,pix_fmt", "-of", "csv=p=0", file.string()});
    // The probe prints one line such as 64,48,yuv420p. The first two fields are read only to reach
    // the third, and first_line keeps the newline out of the format name passed to ffmpeg.
    std::istringstream fields(first_line(probe.out));
    std::string width, height, pix_fmt;
    std::getline(fields, width, ',');
    std::getline(fields, height, ',');
    std::getline(fields, pix_fmt, ',');

    TempDir dir;
    const fs::path raw = dir / "frames.raw";
    checked({ffmpeg_program(), "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0",
             "-f", "rawvideo", "-pix_fmt", pix_fmt, raw.string()});
    const std::string all = read_file(raw);
    // One frame's bytes: the size of a single decoded frame.
    const fs::path one = dir / "one.raw";
    // Measuring a frame avoids working out its size for each pixel format: 64 by 48 takes 4608
    // bytes in yuv420p but 9216 in yuv444p.
    checked({ffmpeg_program(), "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0",
             "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", pix_fmt, one.string()});
    const std::size_t frame_size = fs::file_size(one);
    // The zero test comes first because it also guards the modulo. A remainder would mean that the
    // slices do not line up with the frames.
    if (frame_size == 0 || all.size() % frame_size != 0)
        throw std::runtime_error("cannot split the frames of " + file.string());
    std::vector<std::string> frames;
    for (std::size_t at = 0; at < all.size(); at += frame_size)
        frames.push_back(all.substr(at, frame_size));
    return frames;
}

// The times stay text, so comparing two files involves no rounding.
std::vector<std::string> frame_times(const fs::path& file) {
    return lines_of(
        checked({ffprobe_program(), "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "frame=pts_time", "-of", "default=noprint_wrappers=1:nokey=1", file.string()})
            .out);
}

double audio_duration(const fs::path& file) {
    const std::string out =
        first_line(checked({ffprobe_program(), "-v", "error", "-select_streams", "a:0",
                            "-show_entries", "stream=duration", "-of", "csv=p=0", file.string()})
                       .out);
    // Without an audio stream ffprobe prints nothing, which becomes -1.
    return out.empty() ? -1.0 : std::stod(out);
}

PsnrResult frame_psnr(const fs::path& a, const fs::path& b) {
    TempDir dir;
    const fs::path log = dir / "psnr.log";
    checked({ffmpeg_program(), "-nostdin", "-v", "error", "-i", a.string(), "-i", b.string(),
             "-lavfi", "[0:v][1:v]psnr=stats_file=" + log.string(), "-f", "null", "-"});
    PsnrResult result;
    // Higher than any value read below, so the first frame replaces it. If no line matches, it
    // stays 1e9 with frames at 0, so callers should check the count too.
    result.lowest = 1e9;
    for (const std::string& line : lines_of(read_file(log))) {
        const auto at = line.find("psnr_avg:");
        if (at == std::string::npos) continue;
        // The label is 9 characters long and the value ends at the next space: in "psnr_avg:41.25
        // " the space is 14 past at, and 14 - 9 leaves the 5 characters of 41.25.
        const std::string value = line.substr(at + 9, line.find(' ', at) - at - 9);
        result.lowest = std::min(result.lowest, value == "inf" ? 1000.0 : std::stod(value));
        ++result.frames;
    }
    return result;
}

void join_chunks(const std::vector<fs::path>& chunks, const fs::path& source,
                 const fs::path& output) {
    TempDir dir;
    // Each chunk with its exact length: the container's own is rounded to
    // milliseconds, which would shift every later chunk at NTSC rates.
    std::string list;
    for (const fs::path& chunk : chunks) {
        // Absolute, because the concat demuxer resolves relative names against the folder of the
        // list, which is the temporary one here.
        list += "file '" + fs::absolute(chunk).string() + "'\n";
        list += "duration " +
                first_line(
                    checked({ffprobe_program(), "-v", "error", "-select_streams", "v:0",
                             "-show_entries", "stream=duration", "-of", "csv=p=0", chunk.string()})
                        .out) +
                "\n";
    }
    write_file(dir / "concat.txt", list);
    const fs::path video = dir / "video.mp4";
    // The demuxer refuses absolute paths unless safe is 0.
    checked({ffmpeg_program(), "-nostdin", "-v", "error", "-f", "concat", "-safe", "0", "-i",
             (dir / "concat.txt").string(), "-map", "0:v:0", "-c", "copy", video.string()});
    // The audio is encoded once over the whole length, so chunk borders leave no gaps in it. The
    // question mark makes the track optional, so a silent source still joins.
    checked({ffmpeg_program(), "-nostdin",     "-v",
             "error",          "-y",           "-i",
             video.string(),   "-i",           source.string(),
             "-map",           "0:v:0",        "-map",
             "1:a:0?",         "-c:v",         "copy",
             "-c:a",           "aac",          "-b:a",
             "192k",           "-shortest",    "-movflags",
             "+faststart",     output.string()});
}

fs::path render_with_service(const Service& service, const fs::path& clip,
                             const std::string& client_name, nlohmann::json body) {
    using nlohmann::json;
    const json upload = service.upload_ok(clip, client_name);
    body["upload_id"] = upload.at("upload_id");
    auto res = service.client()->Post("/process", body.dump(), "application/json");
    if (!res || res->status != 200) throw std::runtime_error("process failed");
    const std::string job_id = json::parse(res->body).at("job_id");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (;;) {
        const json record = json::parse(service.client()->Get(("/status/" + job_id).c_str())->body);
        if (record.at("status") == "complete") return record.at("output_path").get<std::string>();
        // Any status but these two counts as a failure, and the record goes into the message.
        if (record.at("status") != "processing")
            throw std::runtime_error("job failed: " + record.dump());
        // Checked after the status, so a job found complete on the last poll is still returned.
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("job never ended");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> folder_entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives no fixed order; sorting lets tests compare with a written list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qm::test
