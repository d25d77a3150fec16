// The command line of quivermark-render: the options, built from the settings
// table and the formats table, and the request they describe.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

#include "effects/keyframes.h"
#include "effects/settings.h"
#include "video/export_options.h"
#include "video/image_sequence.h"
#include "video/output_formats.h"

namespace qm::cli {

// A half-open range of frame indices, first < end.
struct FrameRange {
    long long first = 0;
    long long end = 0;
};

// What one run of the program renders.
struct Request {
    std::vector<std::string> inputs;
    // For each input, the image sequence it names (a folder, a pattern or
    // one frame of it), found once as the command line is read.
    std::vector<std::optional<ImageSequence>> sequences;
    // The output file, or with `to_folder` the folder that takes every input
    // under its save name.
    std::string output;
    bool to_folder = false;
    const OutputFormat* format = nullptr;
    AnimatedParams params;
    std::optional<FrameRange> frames;
    // Quality, size, frame rate and target (--quality, --size, --fps,
    // --target, or the preset's members of those names).
    ExportOptions export_options;
    int threads = 0;  // 0: the render job's own choice
    bool quiet = false;
    // The frame rate of image sequence inputs.
    double sequence_fps = 24.0;
    // What a source with alpha is laid over in formats without it (BGR).
    cv::Vec3b background{0, 0, 0};
};

// The outcome of reading the command line: a request, or text to print and
// the status to end with (help and version on standard output with status 0;
// one line for bad input on standard error with status 2).
struct ParseResult {
    std::optional<Request> request;
    int exit_status = 0;
    std::string out_text;
    std::string error_line;
};

ParseResult parse_command_line(int argc, const char* const* argv);

// Where a preset's settings, format, export settings and background go.
struct PresetValues {
    AnimatedParams& params;
    const OutputFormat*& format;
    ExportRequest& exported;
    cv::Vec3b& background;
};

// Reads a preset's text (see the program's help, PRESETS) into out: empty,
// or what is wrong with it, naming the preset by path.
std::string read_preset_text(const std::string& text, const std::string& path, PresetValues out);

// The program's version line, "quivermark-render 0.1".
std::string version_line();

}  // namespace qm::cli
