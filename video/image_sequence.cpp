/*
 * Turns numbered image files into a frame list in number order and writes such a list out as a
 * lossless clip. Whether the input is a folder, a printf-style pattern or one numbered frame, the
 * files are gathered as pairs of path and digit text, and order_group sorts them and refuses gaps
 * and repeated numbers. sequence_of_input chooses among these ways in. An empty optional means the
 * input names no sequence, while a sequence that is refused throws SequenceError. The clip writer
 * takes frames already in order, and nothing is kept between calls.
 */
#include "video/image_sequence.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <tuple>

#include <opencv2/imgproc.hpp>

#include "system/files.h"
#include "video/lossless_clip.h"
#include "video/opencv_files.h"
#include "video/sequence_reader.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A file name split around its last run of digits before the extension.
struct Numbered {
    // Joined again, the three parts give the file name; digits stays text so that its leading
    // zeros can still tell the padding.
    std::string prefix, digits, suffix;
};

std::optional<Numbered> split_number(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    const std::size_t stem_end = dot == std::string::npos ? name.size() : dot;
    // Characters between the last digit and the extension go to the suffix: "shot_0001_key.png"
    // splits into "shot_", "0001" and "_key.png". Digits in the extension itself are not looked
    // at, as the scan starts before the dot.
    std::size_t end = stem_end;
    while (end > 0 && !std::isdigit(static_cast<unsigned char>(name[end - 1]))) --end;
    if (end == 0) return std::nullopt;
    std::size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
    // The last digits of the name before its extension number the frame
    // ("shot_0001.png", "shot_0001_key.png").
    return Numbered{name.substr(0, start), name.substr(start, end - start), name.substr(end)};
}

// The callers pass digits only, so what fails here is a number beyond the range of long long; it
// is refused instead of wrapping, which would spoil the sort.
long long number_of(const std::string& digits) {
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size())
        throw SequenceError(SequenceError::Kind::number_too_large, "Frame number too large: " + digits);
    return value;
}

// A width of 0 or 1 gives plain %d, since one digit needs no padding; a width of 4 gives %04d.
std::string pattern_text(const std::string& prefix, const std::string& suffix, std::size_t padded) {
    return prefix + (padded > 1 ? "%0" + std::to_string(padded) + "d" : "%d") + suffix;
}

// The width a pattern pads the group's numbers to: that of numbers with
// leading zeros, or the one length all numbers share; 0 for none.
std::size_t padding_of(const std::vector<std::pair<fs::path, std::string>>& files) {
    std::size_t zeros = 0;
    bool same = true;
    for (const auto& [path, digits] : files) {
        // A lone "0" is no sign of padding, hence the size test. For 8, 9, 10 the result is 0
        // (%d), for 08, 09, 10 it is 2 (%02d), and for 998, 999 it is 3 through the shared length.
        // The list must not be empty, as front() is read.
        if (digits.size() > 1 && digits[0] == '0') zeros = std::max(zeros, digits.size());
        same = same && digits.size() == files.front().second.size();
    }
    if (zeros == 0 && same) return files.front().second.size();
    return zeros;
}

// The numbered files of one group, checked and put in order.
ImageSequence order_group(const std::vector<std::pair<fs::path, std::string>>& files,
                          const std::string& prefix, const std::string& suffix) {
    std::vector<std::pair<long long, fs::path>> numbered;
    for (const auto& [path, digits] : files) numbered.emplace_back(number_of(digits), path);
    const std::size_t padded = padding_of(files);
    // Sorted by value and not by name, so 10 follows 9 even without padding; equal numbers end up
    // side by side, which the check below relies on.
    std::sort(numbered.begin(), numbered.end());
    ImageSequence sequence;
    sequence.first_number = numbered.front().first;
    sequence.pattern = pattern_text(prefix, suffix, padded);
    for (std::size_t i = 0; i < numbered.size(); ++i) {
        // Every earlier entry has matched its expected number, so a mismatch is either the
        // previous number again or a jump ahead. With 1, 2, 2 the third entry should be 3 but is
        // 2, a shared number; with 1, 2, 4 it is 4, so frame 3 is reported missing.
        const long long want = sequence.first_number + static_cast<long long>(i);
        if (numbered[i].first != want) {
            if (numbered[i].first == want - 1)
                throw SequenceError(SequenceError::Kind::shared_number,
                                    "Two images share the frame number " + std::to_string(want - 1) +
                                    " in " + sequence.pattern);
            throw SequenceError(SequenceError::Kind::gap, "Gap in the image sequence " + sequence.pattern + ": frame " +
                                std::to_string(want) + " is missing");
        }
        sequence.frames.push_back(numbered[i].second);
    }
    return sequence;
}

using Group = std::tuple<fs::path, std::string, std::string>;  // folder, prefix, suffix

void add_file(std::map<Group, std::vector<std::pair<fs::path, std::string>>>& groups,
              const fs::path& path) {
    const std::string name = path.filename().string();
    const std::optional<Numbered> split = split_number(name);
    if (!split) {
        // A name without digits becomes a group of its own, keyed by the full name with an empty
        // suffix, and counts as frame 0. Two such images in a folder are therefore two sequences,
        // not two frames of one.
        groups[{path.parent_path(), name, ""}].emplace_back(path, "0");
        return;
    }
    // The folder is part of the key, so files of the same pattern in two subfolders are not
    // merged.
    groups[{path.parent_path(), split->prefix, split->suffix}].emplace_back(path, split->digits);
}

bool hidden(const fs::path& name) {
    const std::string text = name.filename().string();
    return text.empty() || text[0] == '.' || text == "__MACOSX";
}

}  // namespace

bool is_sequence_image(const fs::path& name) {
    for (const char* ext : {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".webp"})
        if (has_extension(name.filename().string(), ext)) return true;
    return false;
}

std::optional<ImageSequence> sequence_of_pattern(const fs::path& pattern) {
    const std::string name = pattern.filename().string();
    const std::size_t percent = name.find('%');
    if (percent == std::string::npos) return std::nullopt;
    std::size_t at = percent + 1;
    std::size_t width = 0;
    // A width is read only after a 0, so "%04d" gives 4 and "%d" gives 0, while "%4d" fails the
    // test for 'd' below and counts as no pattern.
    if (at < name.size() && name[at] == '0') {
        ++at;
        while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at])))
            width = width * 10 + static_cast<std::size_t>(name[at++] - '0');
    }
    if (at >= name.size() || name[at] != 'd') return std::nullopt;
    const std::string prefix = name.substr(0, percent), suffix = name.substr(at + 1);
    const fs::path folder = pattern.has_parent_path() ? pattern.parent_path() : fs::path(".");
    std::vector<std::pair<fs::path, std::string>> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string file = entry.path().filename().string();
        // The name must be longer than prefix and suffix together, so that at least one character
        // is left for the number and the two cannot overlap; it also keeps the subtractions below
        // from wrapping.
        if (file.size() <= prefix.size() + suffix.size() || file.rfind(prefix, 0) != 0 ||
            file.compare(file.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = file.substr(prefix.size(), file.size() - prefix.size() - suffix.size());
        if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }))
            continue;
        // %04d writes at least four digits; a longer number has no padding.
        if (width > 0 ? digits.size() < width || (digits.size() > width && digits[0] == '0')
                      : digits.size() > 1 && digits[0] == '0')
            continue;
        // Under %04d, 0001 and 12345 get this far but 001 and 00001 do not; under %d, 0 and 10 do
        // but 010 does not. Each number thus has just one accepted spelling.
        files.emplace_back(entry.path(), digits);
    }
    // A folder that cannot be opened also ends here, because the error code makes the iteration
    // empty instead of throwing.
    if (files.empty())
        throw SequenceError(SequenceError::Kind::no_images, "No images match " + pattern.string());
    ImageSequence sequence = order_group(files, prefix, suffix);
    // order_group guesses the width from the files, and would call 10 to 99 "%02d" even when "%d"
    // was asked for, so the requested width is put back.
    sequence.pattern = pattern_text(prefix, suffix, width);
    return sequence;
}

ImageSequence sequence_of_frame(const fs::path& frame) {
    const std::optional<Numbered> split = split_number(frame.filename().string());
    if (!split) return ImageSequence{{frame}, 0, frame.filename().string()};
    std::vector<std::pair<fs::path, std::string>> files;
    const fs::path folder = frame.has_parent_path() ? frame.parent_path() : fs::path(".");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::optional<Numbered> other = split_number(entry.path().filename().string());
        // The digit count is not compared, so frame 9 finds frame 10; but 1 and 01 also meet here,
        // and order_group then refuses them as a shared number.
        if (other && other->prefix == split->prefix && other->suffix == split->suffix)
            files.emplace_back(entry.path(), other->digits);
    }
    return order_group(files, split->prefix, split->suffix);
}

ImageSequence sequence_in_folder(const fs::path& folder, bool recursive) {
    std::map<Group, std::vector<std::pair<fs::path, std::string>>> groups;
    std::error_code ec;
    if (recursive) {
        for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (ec) break;
            if (hidden(it->path())) {
                // Skipping the entry alone would still let the iterator descend into the folder,
                // so this has to happen before the next increment.
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file() && is_sequence_image(it->path())) add_file(groups, it->path());
        }
    } else {
        for (const auto& entry : fs::directory_iterator(folder, ec))
            if (!hidden(entry.path()) && entry.is_regular_file() && is_sequence_image(entry.path()))
                add_file(groups, entry.path());
    }
    if (groups.empty()) throw SequenceError(SequenceError::Kind::no_images, "No images found");
    if (groups.size() > 1) {
        std::vector<std::string> names;
        for (const auto& [group, files] : groups) {
            const auto& [dir, prefix, suffix] = group;
            // An empty suffix marks an image without digits, as numbered ones keep at least their
            // extension there; its prefix is already the whole name and takes no %d.
            std::string name = suffix.empty() && files.size() == 1 && files[0].second == "0"
                                   ? prefix
                                   : pattern_text(prefix, suffix, padding_of(files));
            names.push_back(name);
        }
        throw SequenceError(SequenceError::Kind::several, "More than one image sequence: " + names[0] + " and " + names[1]);
    }
    const auto& [group, files] = *groups.begin();
    return order_group(files, std::get<1>(group), std::get<2>(group));
}

std::optional<ImageSequence> sequence_of_input(const fs::path& input) {
    std::error_code ec;
    if (fs::is_directory(input, ec)) return sequence_in_folder(input);
    // Only a path that does not exist is tried as a pattern, so a real image with a percent sign
    // in its name is still taken as a file.
    if (!fs::exists(input, ec) && input.filename().string().find('%') != std::string::npos)
        return sequence_of_pattern(input);
    if (fs::is_regular_file(input, ec) && is_sequence_image(input)) return sequence_of_frame(input);
    return std::nullopt;
}

namespace {

// The image as 8-bit BGR or BGRA.
cv::Mat eight_bit(const cv::Mat& image) {
    cv::Mat out = image;
    // 65535 / 257 is exactly 255, so full white stays full white. Float samples are taken as 0 to
    // 1, and convertTo clamps what falls outside.
    if (image.depth() == CV_16U)
        image.convertTo(out, CV_8U, 1.0 / 257.0);
    else if (image.depth() != CV_8U)
        image.convertTo(out, CV_8U, image.depth() == CV_32F ? 255.0 : 1.0);
    switch (out.channels()) {
        case 1: cv::cvtColor(out, out, cv::COLOR_GRAY2BGR); break;
        // Grey with alpha: the first plane is repeated for blue, green and red, and the second
        // becomes the alpha of a BGRA image.
        case 2: {
            cv::Mat planes[2];
            cv::split(out, planes);
            cv::Mat merged;
            cv::merge(std::vector<cv::Mat>{planes[0], planes[0], planes[0], planes[1]}, merged);
            out = merged;
            break;
        }
        default: break;
    }
    return out;
}

}  // namespace

cv::Mat read_sequence_image(const fs::path& path, int& bit_depth) {
    // Reading unchanged keeps the alpha channel and 16-bit samples, which the default mode would
    // drop. The depth must be noted before eight_bit reduces it.
    const cv::Mat read = read_image(path.string(), cv::IMREAD_UNCHANGED);
    if (read.empty())
        throw SequenceError(SequenceError::Kind::unreadable,
                            "Cannot read the image " + path.filename().string());
    bit_depth = read.depth() == CV_16U ? 16 : 8;
    return eight_bit(read);
}

FrameRate sequence_frame_rate(double fps) {
    // The tolerance lets rounded rates through: 23.976 is about 0.00002 from 24000/1001 and
    // becomes that fraction, whereas 23.98 is 0.004 away and becomes 23980/1000.
    for (int base : {24, 30, 60})
        if (std::fabs(fps - base * 1000.0 / 1001.0) < 1e-3) return {base * 1000LL, 1001};
    return {std::llround(fps * 1000), 1000};
}

SequenceClip write_sequence_clip(const ImageSequence& sequence, const std::string& output_path,
                                 double fps) {
    if (sequence.frames.empty())
        throw SequenceError(SequenceError::Kind::no_images, "No images found");
    SequenceReader reader(sequence);
    reader.start(0, static_cast<long long>(sequence.frames.size()));
    // The figures are fetched before the writer is built because its size and alpha setting come
    // from them.
    SequenceClip clip = reader.figures();
    const FrameRate rate = sequence_frame_rate(fps);
    LosslessClipWriter writer(output_path, clip.width, clip.height, clip.alpha,
                              static_cast<int>(rate.num), static_cast<int>(rate.den));
    for (cv::Mat frame; reader.read(frame);) writer.write(frame);
    writer.finish();
    return clip;
}

std::optional<double> parse_sequence_fps(const std::string& text) {
    double value = 0;
    const std::size_t slash = text.find('/');
    auto number = [](std::string_view t, double& out) {
        const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), out);
        // The whole text must be used up, so "24fps", "24 " and a second slash are refused, as is
        // an empty side of the fraction.
        return !t.empty() && error == std::errc() && end == t.data() + t.size();
    };
    if (slash == std::string::npos) {
        if (!number(text, value)) return std::nullopt;
    } else {
        double n = 0, d = 0;
        if (!number(std::string_view(text).substr(0, slash), n) ||
            !number(std::string_view(text).substr(slash + 1), d) || d <= 0)
            return std::nullopt;
        value = n / d;
    }
    // Written as a negated range so that NaN, which from_chars accepts as text, fails it too;
    // infinity is stopped by the upper bound.
    if (!(value > 0 && value <= 1000)) return std::nullopt;
    return value;
}

}  // namespace qm
