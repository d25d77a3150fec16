#include "plugin/frame_clock.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace qm::plugin {
namespace {

// Times below this are no times: hosts start at 0 or a little before it,
// and ffmpeg's AV_NOPTS_VALUE (-2^63) in any time base lies far below.
constexpr double NO_TIME_BELOW = -1e12;
// Steps below this share of the times' size are rounding, not frames.
constexpr double SAME_TIME = 1e-9;
// A step of this or more is in milliseconds.
constexpr double MILLISECONDS_FROM = 2.0;
// What a rate must keep the times within to count as theirs, in frames.
constexpr double MAX_RESIDUAL = 0.2;
// Before any step: the rates tried for a lone time, most common in editors
// first (MLT's default profile is 25 fps).
constexpr FrameRate GUESSED_RATES[] = {{25, 1},    {30000, 1001}, {24000, 1001}, {30, 1},
                                       {24, 1},    {50, 1},       {60000, 1001}, {60, 1}};
// How near a whole frame a lone time must lie under a guessed rate. Hosts
// that pass seconds compute them as position / rate, exact to far less.
constexpr double GUESS_FIT = 1e-6;

double residual(double frames) { return std::abs(frames - std::nearbyint(frames)); }

std::optional<double> parse_positive(std::string_view text) {
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) ||
        value <= 0)
        return std::nullopt;
    return value;
}

long long to_frame(double frames) {
    constexpr double LIMIT = 1e15;
    if (!std::isfinite(frames)) return 0;
    if (frames > LIMIT) frames = LIMIT;
    if (frames < -LIMIT) frames = -LIMIT;
    return std::llround(frames);
}

}  // namespace

std::optional<FrameRate> parse_frame_rate(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    if (text.empty() || text == "auto") return std::nullopt;
    if (const auto slash = text.find('/'); slash != std::string_view::npos) {
        const auto num = parse_positive(text.substr(0, slash));
        const auto den = parse_positive(text.substr(slash + 1));
        if (!num || !den || *num != std::trunc(*num) || *den != std::trunc(*den) ||
            *num > 1e9 || *den > 1e9)
            return std::nullopt;
        return FrameRate{static_cast<long long>(*num), static_cast<long long>(*den)};
    }
    const auto value = parse_positive(text);
    if (!value || *value > 1e6) return std::nullopt;
    // "29.97" and the like name the NTSC fraction they round.
    for (const FrameRate& standard : STANDARD_RATES)
        if (standard.den == 1001 && std::abs(standard.value() - *value) < 0.006) return standard;
    // Whole rates exactly; others as thousandths.
    if (*value == std::trunc(*value)) return FrameRate{static_cast<long long>(*value), 1};
    return FrameRate{std::llround(*value * 1000), 1000};
}

void FrameClock::note(double time) {
    if (times_.contains(time)) return;
    const double same = SAME_TIME * std::max(1.0, std::abs(time));
    auto [it, inserted] = times_.insert(time);
    if (it != times_.begin()) {
        const double step = time - *std::prev(it);
        if (step > same && (smallest_step_ == 0 || step < smallest_step_)) smallest_step_ = step;
    }
    if (auto next = std::next(it); next != times_.end()) {
        const double step = *next - time;
        if (step > same && (smallest_step_ == 0 || step < smallest_step_)) smallest_step_ = step;
    }
    arrival_.push_back(time);
    if (arrival_.size() > MAX_TIMES) {
        times_.erase(arrival_.front());
        arrival_.pop_front();
    }
    if (smallest_step_ > 0) milliseconds_ = smallest_step_ >= MILLISECONDS_FROM;
}

std::optional<double> FrameClock::frames_per_second() const {
    if (rate_) return rate_->value();
    if (smallest_step_ == 0) return std::nullopt;
    const double unit = milliseconds_ ? 1e-3 : 1.0;
    const double measured = 1.0 / (smallest_step_ * unit);
    // The standard rate near the measured one that fits the times best.
    double best = measured;
    double best_fit = std::numeric_limits<double>::infinity();
    for (const FrameRate& standard : STANDARD_RATES) {
        const double rate = standard.value();
        if (std::abs(rate / measured - 1.0) > SNAP_WINDOW) continue;
        double worst = 0;
        for (const double time : times_) worst = std::max(worst, residual(time * unit * rate));
        if (worst <= MAX_RESIDUAL && worst < best_fit) {
            best = rate;
            best_fit = worst;
        }
    }
    return best;
}

std::optional<double> FrameClock::frame_seconds() const {
    const auto fps = frames_per_second();
    if (!fps) return std::nullopt;
    return 1.0 / *fps;
}

long long FrameClock::frame_at(double time) {
    if (!std::isfinite(time)) time = 0;
    if (time < NO_TIME_BELOW) return ++last_frame_;
    return last_frame_ = number(time);
}

long long FrameClock::number(double time) {
    note(time);
    if (smallest_step_ == 0) {
        // Only this time so far.
        if (rate_) {
            const double fps = last_fps_ = rate_->value();
            if (time == 0) return 0;
            if (residual(time * 1e-3 * fps) < 0.01) return to_frame(time * 1e-3 * fps);
            return to_frame(time * fps);
        }
        last_fps_ = GUESSED_RATES[0].value();
        if (time == 0) return 0;
        for (const FrameRate& guess : GUESSED_RATES)
            if (residual(time * guess.value()) < GUESS_FIT * std::max(1.0, time * guess.value())) {
                last_fps_ = guess.value();
                return to_frame(time * guess.value());
            }
        return to_frame(time * GUESSED_RATES[0].value());
    }
    const double unit = milliseconds_ ? 1e-3 : 1.0;
    last_fps_ = *frames_per_second();
    if (time == 0) return 0;
    return to_frame(time * unit * last_fps_);
}

}  // namespace qm::plugin
