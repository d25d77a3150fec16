/*
 * Turns the export members of a JSON request into settings, and works out an output's frame size,
 * its rate and which source frames it shows. read_export_json takes the members in a fixed order,
 * checks sizes and rates against the same tables that offered_long_sides and offered_frame_rates
 * hand out, and reports a problem as text, with empty text for success. output_rate and
 * FrameSelection share one tolerance for equal rates, so a rate that output_rate leaves at the
 * source's keeps every frame.
 */
#include "video/export_options.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// Both tables serve as the offer and as the check on requests; error texts list the numbers in
// this order.
constexpr int LONG_SIDES[] = {2160, 1440, 1080, 720, 480, 512, 320};
constexpr int FRAME_RATES[] = {30, 25, 24, 15, 12, 10};

// Telegram's video stickers: VP9 WebM, one side 512 and the other at most
// that, at most 3 s and 30 fps, 256 KB, no sound. Discord's: APNG of
// 320 px at most 512 KB.
const ExportTarget TARGETS[] = {
    {"telegram_sticker", "Telegram sticker", "webm", 512, 30, 3.0, false, 256 * 1024},
    {"discord_sticker", "Discord sticker", "apng", 320, 0, 0.0, false, 512 * 1024},
};

// Rates within this of each other are the same rate (29.97 and 30000/1001).
constexpr double SAME_RATE = 1e-6;

}  // namespace

std::string_view quality_name(Quality quality) {
    switch (quality) {
        case Quality::high: return "high";
        case Quality::standard: return "standard";
        case Quality::small: return "small";
    }
    return "high";
}

// Compares with quality_name's own texts, so the two directions cannot drift apart. The match is
// exact: "High" gives nothing. A new quality has to join this list too, or its name is not
// recognised.
std::optional<Quality> quality_from_name(std::string_view name) {
    for (Quality q : {Quality::high, Quality::standard, Quality::small})
        if (name == quality_name(q)) return q;
    return std::nullopt;
}

std::optional<Quality> lower_quality(Quality quality) {
    switch (quality) {
        case Quality::high: return Quality::standard;
        case Quality::standard: return Quality::small;
        case Quality::small: return std::nullopt;
    }
    return std::nullopt;
}

std::span<const int> offered_long_sides() { return LONG_SIDES; }
std::span<const int> offered_frame_rates() { return FRAME_RATES; }

std::span<const ExportTarget> export_targets() { return TARGETS; }

// The result points into the constant table, so it stays valid for the whole run, and
// ExportOptions can compare targets by address.
const ExportTarget* find_export_target(std::string_view name) {
    for (const ExportTarget& target : TARGETS)
        if (name == target.name) return &target;
    return nullptr;
}

// For example 1920 x 1080 at long side 720 with even: the scale is 0.375, the height 405, half of
// it 202.5 rounds to 203, and the result is 720 x 406.
FrameSize output_frame_size(int width, int height, int long_side, bool even, bool enlarge) {
    const auto fit = [even](double length) {
        if (!even) return std::max(1, static_cast<int>(std::lround(length)));
        return std::max(2, 2 * static_cast<int>(std::lround(length / 2.0)));
    };
    const int longer = std::max(width, height);
    // Has to come before the division by the longer side, which could be zero here.
    if (width <= 0 || height <= 0) return {std::max(width, 0), std::max(height, 0)};
    if (long_side <= 0 || (longer <= long_side && !enlarge)) return {width, height};
    const double scale = static_cast<double>(long_side) / longer;
    // The long side is set directly, not scaled, so rounding cannot move it; with even an odd one
    // goes down by one, 481 to 480.
    if (width >= height) return {even ? long_side - long_side % 2 : long_side, fit(height * scale)};
    return {fit(width * scale), even ? long_side - long_side % 2 : long_side};
}

double output_rate(double source_fps, int asked) {
    // The margin keeps a source a hair above the asked rate at its own rate. A source of 29.97
    // asked for 30 stays at 29.97, and asked for 24 gives 24.
    if (asked > 0 && source_fps > 0 && asked < source_fps - SAME_RATE) return asked;
    return source_fps;
}

FrameSelection::FrameSelection(long long first, double source_fps, double out_fps)
    : first_(first) {
    // Otherwise step_ stays exactly 1.0, also for unknown rates, and the exact comparisons with
    // 1.0 below rely on that.
    if (source_fps > 0 && out_fps > 0 && out_fps < source_fps - SAME_RATE)
        step_ = source_fps / out_fps;
}

// Output frame k shows offset floor(k * step); the small allowance keeps
// whole products (k * 2.5 at k = 2) whole in double arithmetic.
bool FrameSelection::keeps(long long index) const {
    if (index < first_) return false;
    return next_kept(index) == index;
}

long long FrameSelection::next_kept(long long index) const {
    if (index <= first_) return first_;
    if (step_ == 1.0) return index;
    const long long offset = index - first_;
    // The smallest k whose frame is at or after the offset. With step 2.5 the kept offsets are 0,
    // 2, 5, 7, 10; offset 3 gives 3 / 2.5 = 1.2, so k = 2 and offset 5. The allowance can leave k
    // one short, which the loop after it makes good.
    auto k = static_cast<long long>(std::ceil(static_cast<double>(offset) / step_ - 1e-9));
    const auto shown = [&] { return static_cast<long long>(std::floor(static_cast<double>(k) * step_ + 1e-9)); };
    while (shown() < offset) ++k;
    return first_ + shown();
}

long long FrameSelection::output_count(long long n) const {
    if (n <= 0) return 0;
    if (step_ == 1.0) return n;
    // Counts the k with k * step below n. With step 2.5, n = 6 gives 2.4, so 3 frames: offsets 0,
    // 2 and 5.
    return static_cast<long long>(std::ceil(static_cast<double>(n) / step_ - 1e-9));
}

long long target_end_frame(const ExportTarget& target, long long first, long long end,
                           double source_fps) {
    if (target.max_seconds <= 0 || source_fps <= 0) return end;
    // Rounded down so the limit is not exceeded: 3 s at 29.97 fps is 89.91, so 89 frames. A source
    // slower than one frame per limit still gets one frame.
    const auto frames = static_cast<long long>(std::floor(target.max_seconds * source_fps + 1e-9));
    return std::min(end, first + std::max(1LL, frames));
}

namespace {

std::string choice_list(std::string_view first, std::span<const int> numbers) {
    std::string list(first);
    for (int n : numbers) list += ", " + std::to_string(n);
    return list;
}

// A whole number given as a number or as its text.
std::optional<long long> whole_number(const nlohmann::json& value) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Below 9e15 a double holds whole numbers exactly and the cast cannot overflow. 30.0
        // passes; 29.5, NaN and infinity do not.
        if (std::floor(d) == d && std::fabs(d) < 9e15) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // Fifteen digits at most, so the sum below cannot overflow.
        if (text.empty() || text.size() > 15) return std::nullopt;
        long long n = 0;
        for (char c : text) {
            // Digits only: "-1" is refused as text, while the number -1 passes and is left to the
            // caller's checks.
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return n;
    }
    return std::nullopt;
}

// "source" (or absent as null) gives 0; else one of the offered numbers.
std::string read_offered(const nlohmann::json& value, std::span<const int> offered, int& out) {
    if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>() == "source")) {
        out = 0;
        return {};
    }
    if (const auto n = whole_number(value))
        for (int o : offered)
            if (*n == o) {
                out = o;
                return {};
            }
    return value.dump() + " is not one of " + choice_list("source", offered);
}

}  // namespace

// Absent members leave what out already holds. The members are stored as they are read, so after a
// problem the earlier ones have been changed and the later ones have not.
std::string read_export_json(const nlohmann::json& object, ExportRequest& out) {
    if (!object.is_object()) return {};
    // A null quality keeps the current one, unlike null for the other members, which resets them.
    if (auto it = object.find("quality"); it != object.end() && !it->is_null()) {
        const auto q = it->is_string() ? quality_from_name(it->get_ref<const std::string&>()) : std::nullopt;
        if (!q) return "quality: " + it->dump() + " is not one of high, standard, small";
        out.options.quality = *q;
    }
    if (auto it = object.find("size"); it != object.end()) {
        std::string problem = read_offered(*it, LONG_SIDES, out.options.long_side);
        if (!problem.empty()) return "size: " + problem;
    }
    if (auto it = object.find("fps"); it != object.end()) {
        std::string problem = read_offered(*it, FRAME_RATES, out.options.fps);
        if (!problem.empty()) return "fps: " + problem;
    }
    if (auto it = object.find("range"); it != object.end()) {
        if (it->is_null()) {
            out.range.reset();
        } else {
            const std::string problem =
                "range: " + it->dump() + " is not [start, end] in frames with 0 <= start < end";
            if (!it->is_array() || it->size() != 2) return problem;
            const auto start = whole_number((*it)[0]);
            const auto end = whole_number((*it)[1]);
            // Checks that both ends were read before using their values. The clip's length is not
            // known here, so the end is not held against it.
            if (!start || !end || *start < 0 || *start >= *end) return problem;
            out.range = std::make_pair(*start, *end);
        }
    }
    if (auto it = object.find("target"); it != object.end()) {
        if (it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty())) {
            out.options.target = nullptr;
        } else {
            const ExportTarget* target =
                it->is_string() ? find_export_target(it->get_ref<const std::string&>()) : nullptr;
            if (!target) {
                std::string names;
                for (const ExportTarget& t : TARGETS) names += std::string(names.empty() ? "" : ", ") + t.name;
                return "target: " + it->dump() + " is not one of " + names;
            }
            // Only the pointer is stored; the target's own size, rate and limits are not copied
            // into the other options.
            out.options.target = target;
        }
    }
    return {};
}

std::string kilobytes_text(long long bytes) {
    // 1024 bytes give 1 KB and 1025 give 2 KB; a negative count gives 0 KB.
    return std::to_string((std::max(0LL, bytes) + 1023) / 1024) + " KB";
}

}  // namespace qm
