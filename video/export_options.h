// How a render is exported, beside the effect: the quality of the encode,
// the output's size and frame rate, and the fixed recipes of the web targets
// (stickers) whose limits a render must meet. Read by the render job, the
// routes, the command-line renderer and the page's lists.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace qm {

enum class Quality { high, standard, small };

// "high", "standard", "small".
std::string_view quality_name(Quality quality);
std::optional<Quality> quality_from_name(std::string_view name);
// The lower quality after this one; none after "small".
std::optional<Quality> lower_quality(Quality quality);

// The long sides and frame rates offered besides the source's own.
std::span<const int> offered_long_sides();
std::span<const int> offered_frame_rates();

// A fixed recipe for a place that takes only files within its limits.
struct ExportTarget {
    const char* name;    // as requests name it: "telegram_sticker"
    const char* label;   // as the page lists it: "Telegram sticker"
    const char* format;  // the output format's name
    int long_side;       // the output's long side, exactly
    int max_fps;         // 0: the source's rate
    double max_seconds;  // from the start of the range; 0: no limit
    bool audio;
    long long max_bytes;
};

std::span<const ExportTarget> export_targets();
const ExportTarget* find_export_target(std::string_view name);

// The export settings of one render; the defaults make the output as the
// source is: its size, its rate, the "high" quality.
struct ExportOptions {
    Quality quality = Quality::high;
    int long_side = 0;  // 0: the source's size; else at most this long side
    int fps = 0;        // 0: the source's rate; else at most this rate
    const ExportTarget* target = nullptr;

    bool operator==(const ExportOptions&) const = default;
};

struct FrameSize {
    int width = 0;
    int height = 0;
    bool operator==(const FrameSize&) const = default;
};

// The output's size for a source of width x height: the source's own when
// long_side is 0 or not smaller than its long side (never enlarged unless
// `enlarge`), else the long side at long_side and the other in proportion,
// rounded to the nearest whole pixel (to the nearest even one with `even`,
// at least 2; else at least 1). The source's own size stays as it is (an
// odd one is the encoder's to refuse, as without these settings).
FrameSize output_frame_size(int width, int height, int long_side, bool even, bool enlarge = false);

// The rate an output is made at: `asked` when it is set and below the
// source's rate, else the source's.
double output_rate(double source_fps, int asked);

// The frames of [first, end) that make an output at `out_fps` from a source
// at `source_fps`: output frame k shows source frame first + floor(k *
// source_fps / out_fps), so frames are taken evenly and each keeps its
// index in the clip. With equal rates every frame is kept.
class FrameSelection {
public:
    FrameSelection() = default;
    FrameSelection(long long first, double source_fps, double out_fps);

    bool keeps(long long index) const;
    // The first kept frame at or after index.
    long long next_kept(long long index) const;
    // Output frames from n source frames of the range.
    long long output_count(long long n) const;

private:
    long long first_ = 0;
    double step_ = 1.0;  // source frames per output frame, at least 1
};

// The source frames [first, end) cut to the target's duration limit.
long long target_end_frame(const ExportTarget& target, long long first, long long end,
                           double source_fps);

// The export members of a request or preset: "quality", "size", "fps",
// "range" ([start, end) in source frames) and "target", each optional.
struct ExportRequest {
    ExportOptions options;
    std::optional<std::pair<long long, long long>> range;
};

// Reads the members present in `object` into `out`; empty, or what is wrong
// with the first member that cannot be taken ("size: 600 is not one of
// source, 2160, ...").
std::string read_export_json(const nlohmann::json& object, ExportRequest& out);

// "312 KB": bytes in kibibytes, rounded up.
std::string kilobytes_text(long long bytes);

}  // namespace qm
