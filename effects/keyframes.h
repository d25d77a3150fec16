// Settings that change over a clip. A setting is one value, or a list of
// keys: frames with values, and an ease to the next key. The value of every
// setting at a frame is worked out here, and only here: every reader (the
// previews, the render job, the command line) asks `at` for the plain record
// of a frame and runs the chain on that.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "effects/settings.h"

namespace qm {

// How the value passes from a key to the next one: in a straight line, eased
// in and out (3t^2 - 2t^3), or held until the next key.
enum class Ease { linear, smooth, hold };

std::string_view ease_name(Ease ease);

struct Key {
    int frame = 0;  // 0 or more
    double value = 0;  // the setting's number (a choice as its index)
    Ease ease = Ease::linear;
    bool operator==(const Key&) const = default;
};

// The most keys a setting may have.
inline constexpr std::size_t MAX_KEYS = 1000;

// Keys that cannot be taken: not a list, a key without frame or value, a
// frame below 0 or twice, an unknown ease, a value out of the setting's
// range, too many keys. Requests answer it with status 400 and the message.
struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The value of keys (sorted by frame, at least one) at a frame, for a
// setting of the given type: before the first key the first value, after the
// last the last; between two, the earlier key's ease. Integer settings round
// half away from zero; choices and switches hold.
double value_at(const std::vector<Key>& keys, SettingType type, long long frame);

// Every setting over a clip: plain values, and keys for the settings that
// have them.
class AnimatedParams {
public:
    AnimatedParams();
    // Plain settings, the same value on every frame.
    AnimatedParams(const EffectParams& plain);

    // The plain values; a keyed setting's plain value is not used.
    const EffectParams& plain() const { return plain_; }
    EffectParams& plain() { return plain_; }

    // The keys of the setting at `index` in the table; empty when plain.
    const std::vector<Key>& keys(std::size_t index) const { return keys_[index]; }
    // Sets them (sorted by frame, frames distinct); empty makes it plain.
    void set_keys(std::size_t index, std::vector<Key> keys);
    bool keyed() const;
    // Whether any setting that the boil maps depend on has keys.
    bool boil_keyed() const;

    // The plain record of frame n for a picture `height` lines high: keyed
    // settings at n, then the pixel sizes scaled (sized_for).
    EffectParams at(long long frame, int height) const;

    // The keys of the setting as a JSON list, or its plain value.
    nlohmann::json value_json(std::size_t index) const;

    bool operator==(const AnimatedParams&) const = default;

private:
    EffectParams plain_;
    std::vector<std::vector<Key>> keys_;  // one list per setting of the table
};

// A setting's keys from their JSON list. Throws KeyError naming the setting
// (and the frame, where a key is at fault).
std::vector<Key> keys_from_json(const Setting& setting, const nlohmann::json& list);

// The settings of a JSON object (/process, presets): each member a plain
// value, read as params_from_json reads it (ParamError), or a list of keys
// (KeyError; also for an object, a key sent without its list).
AnimatedParams animated_params_from_json(const nlohmann::json& body);

// The settings of a query: each parameter a plain value as params_from_query
// reads it, or the JSON text of a list of keys.
AnimatedParams animated_params_from_query(const QueryLookup& lookup);

// Whether a request text holds keys rather than a plain value: a JSON list,
// or an object (a key sent without its list, which the keys' reader refuses).
bool is_keys_text(std::string_view text);

}  // namespace qm
