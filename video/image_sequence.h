// Image sequences: numbered image files (PNG, JPEG, TIFF, WebP) of one
// pattern, with consecutive numbers from any start, as animation and
// compositing programs hand them on (name0001.png, name_00001.png, %04d).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "effects/frame_rate.h"

namespace qm {

// A sequence refused, with a message naming the problem and its kind.
struct SequenceError : std::runtime_error {
    enum class Kind {
        no_images,    // nothing of the folder or the pattern is an image
        gap,          // a number is missing
        shared_number,  // two files give one number
        number_too_large,
        several,      // more than one sequence where one is wanted
        unreadable,   // an image that cannot be decoded
        mixed_sizes,  // an image of another size than the first
    };
    SequenceError(Kind kind, const std::string& message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

inline constexpr double DEFAULT_SEQUENCE_FPS = 24.0;

struct ImageSequence {
    std::vector<std::filesystem::path> frames;  // in number order
    long long first_number = 0;
    // The files' pattern with the number as printf's %0Nd (%d when the
    // numbers are not padded), for messages: "shot_%04d.png".
    std::string pattern;
};

// Whether the name ends with an image extension a sequence may have
// (.png, .jpg, .jpeg, .tif, .tiff, .webp, any case).
bool is_sequence_image(const std::filesystem::path& name);

// The sequence of the files a printf-style pattern names ("shot_%04d.png",
// "shot_%d.png"); nothing when the text holds no such number.
std::optional<ImageSequence> sequence_of_pattern(const std::filesystem::path& pattern);

// The sequence one numbered frame of it belongs to (the other files of its
// folder with the same name around the number).
ImageSequence sequence_of_frame(const std::filesystem::path& frame);

// The one sequence of the image files in a folder and, with `recursive`, its
// subfolders (hidden files and folders, and macOS's "__MACOSX", aside).
ImageSequence sequence_in_folder(const std::filesystem::path& folder, bool recursive = false);

// The form a command line names a sequence by, or nothing for a path that
// names none: a folder, a pattern with %d or %0Nd, or an image file.
std::optional<ImageSequence> sequence_of_input(const std::filesystem::path& input);

// The image as the sequence's frames are taken: 8-bit BGR, or BGRA where it
// has alpha (16-bit samples at 8 bits, grey as colour); `bit_depth` gets its
// own depth, 8 or 16. Throws SequenceError (unreadable) naming the file when
// it cannot be decoded.
cv::Mat read_sequence_image(const std::filesystem::path& path, int& bit_depth);

// A rate of frames per second as a fraction: the NTSC rates (24000/1001,
// 30000/1001, 60000/1001) exactly, others to a thousandth.
FrameRate sequence_frame_rate(double fps);

struct SequenceClip {
    int total_frames = 0;
    int width = 0;
    int height = 0;
    bool alpha = false;  // the first frame has an alpha channel
    int bit_depth = 8;   // of the first frame's samples: 8 or 16
};

// Writes the sequence as a lossless clip (FFV1 in Matroska, with alpha when
// the first frame has it) at `fps` (sequence_frame_rate), its frames those
// a SequenceReader gives. Throws SequenceError for an image that cannot be
// read or whose size differs from the first's, std::runtime_error when the
// clip cannot be written.
SequenceClip write_sequence_clip(const ImageSequence& sequence, const std::string& output_path,
                                 double fps);

// A frame rate as the text of a form field or option: a number above 0 and
// at most 1000 (such as 24, 23.976 or 30000/1001); nothing otherwise.
std::optional<double> parse_sequence_fps(const std::string& text);

}  // namespace qm
