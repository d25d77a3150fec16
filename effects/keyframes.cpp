/*
 * Works out what the settings are worth at a given frame, from plain values and key lists read out
 * of JSON or a query. Both readers walk the settings table and either store a plain value or pass
 * a list through keys_from_json, which checks and sorts it and refuses duplicate frames. The lists
 * sit in keys_ in table order, so a setting's position in the table is its index here. For a
 * frame, at() copies the plain record, overwrites the keyed settings through value_at and scales
 * last. value_at counts on sorted, non-empty lists and checks neither.
 */
#include "effects/keyframes.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// Shared by ease_name and keys_from_json, so the names written out are the ones read back.
constexpr std::pair<Ease, std::string_view> EASES[] = {
    {Ease::linear, "linear"}, {Ease::smooth, "smooth"}, {Ease::hold, "hold"}};

// Gets the position by pointer subtraction, so the argument must be a reference into the settings
// table itself; a copy of a Setting would give a meaningless index.
std::size_t index_of(const Setting& setting) {
    return static_cast<std::size_t>(&setting - settings().data());
}

std::string choice_names(const Setting& setting) {
    std::string names;
    for (const SettingChoice& choice : setting.choices)
        names += std::string(names.empty() ? "" : ", ") + choice.value;
    return names;
}

// The frame of a key: a whole number from 0 to INT_MAX.
bool key_frame(const nlohmann::json& value, long long& out) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            // Values above INT_MAX are pinned to LLONG_MAX rather than refused here, so that the
            // caller's range check reports them; a plain cast could turn a huge unsigned number
            // negative.
            out = v > static_cast<std::uint64_t>(INT_MAX) ? LLONG_MAX : static_cast<long long>(v);
        } else {
            out = value.get<std::int64_t>();
        }
        return true;
    }
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // NaN fails the first test because it differs from itself; infinity equals its own
        // truncation and needs the second. 12.0 passes as frame 12, 12.5 does not.
        if (v != std::trunc(v) || !std::isfinite(v)) return false;
        // Casting a double outside the range of long long is undefined, so far values are pinned
        // first. Both ends still fail the caller's range check.
        out = v > 1e18 ? LLONG_MAX : v < -1e18 ? LLONG_MIN : static_cast<long long>(v);
        return true;
    }
    return false;
}

}  // namespace

std::string_view ease_name(Ease ease) {
    for (const auto& [e, name] : EASES)
        if (e == ease) return name;
    return "linear";
}

double value_at(const std::vector<Key>& keys, SettingType type, long long frame) {
    if (frame <= keys.front().frame) return keys.front().value;
    if (frame >= keys.back().frame) return keys.back().value;
    // The last key at or before the frame, and the one after it.
    const auto next = std::upper_bound(keys.begin(), keys.end(), frame,
                                       [](long long f, const Key& key) { return f < key.frame; });
    // The two early returns leave a frame strictly between the first and last key, so next is
    // neither begin nor end and both neighbours exist.
    const Key& a = *std::prev(next);
    const Key& b = *next;
    // Choices are stored as indexes, and blending them would pass through unrelated entries:
    // halfway from 0 to 2 is 1.
    if (type == SettingType::choice || type == SettingType::boolean || a.ease == Ease::hold)
        return a.value;
    // With value 0 at frame 0 and 10 at frame 20, frame 5 gives t = 0.25. Linear yields 2.5,
    // rounded to 3 for an integer setting; smooth turns t into 0.15625 and yields 1.5625, rounded
    // to 2. Frames are distinct, so the divisor is never 0.
    double t = static_cast<double>(frame - a.frame) / static_cast<double>(b.frame - a.frame);
    if (a.ease == Ease::smooth) t = t * t * (3 - 2 * t);
    const double value = a.value + (b.value - a.value) * t;
    return type == SettingType::integer ? std::round(value) : value;
}

AnimatedParams::AnimatedParams() : keys_(settings().size()) {}

AnimatedParams::AnimatedParams(const EffectParams& plain)
    : plain_(plain), keys_(settings().size()) {}

void AnimatedParams::set_keys(std::size_t index, std::vector<Key> keys) {
    // An index outside the table throws std::out_of_range. Order and duplicates are not checked
    // here; the caller must pass a sorted list.
    keys_.at(index) = std::move(keys);
}

bool AnimatedParams::keyed() const {
    return std::any_of(keys_.begin(), keys_.end(), [](const auto& k) { return !k.empty(); });
}

bool AnimatedParams::boil_keyed() const {
    // The names must exist in the settings table, since each lookup is dereferenced directly.
    for (const char* name : {"region", "shift", "random", "variations", "chunkiness", "wave_type"})
        if (!keys_[index_of(*find_setting(name))].empty()) return true;
    return false;
}

EffectParams AnimatedParams::at(long long frame, int height) const {
    EffectParams params = plain_;
    const auto table = settings();
    for (std::size_t i = 0; i < table.size(); ++i)
        if (!keys_[i].empty()) set_number(table[i], params, value_at(keys_[i], table[i].type, frame));
    // Scaling comes after the keys are applied, so that keyed pixel sizes are scaled along with
    // the plain ones.
    return sized_for(params, height);
}

nlohmann::json AnimatedParams::value_json(std::size_t index) const {
    const Setting& setting = settings()[index];
    // The qualifier is needed: inside the class, the member of the same name hides the free
    // function.
    if (keys_[index].empty()) return qm::value_json(setting, plain_);
    nlohmann::json list = nlohmann::json::array();
    for (const Key& key : keys_[index]) {
        // A choice goes out as its name, not its index. A whole value of an integer setting is
        // written as 3 rather than 3.0, and a fractional one keeps its fraction.
        nlohmann::json value;
        if (setting.type == SettingType::choice)
            value = setting.choices[static_cast<std::size_t>(key.value)].value;
        else if (setting.type == SettingType::integer && key.value == std::trunc(key.value))
            value = static_cast<long long>(key.value);
        else
            value = key.value;
        list.push_back({{"frame", key.frame}, {"value", value}, {"ease", ease_name(key.ease)}});
    }
    return list;
}

std::vector<Key> keys_from_json(const Setting& setting, const nlohmann::json& list) {
    const std::string name = setting.name;
    auto error = [&](const std::string& what) { return KeyError(name + ": " + what); };
    // Tested before takes_keys so that switches get their own message.
    if (setting.type == SettingType::boolean) throw error("a switch takes no keys");
    if (!takes_keys(setting)) throw error("takes no keys, one value for the whole clip");
    if (!list.is_array())
        throw error("keys must be a list of objects with a frame, a value and an ease");
    if (list.empty()) throw error("a list of keys needs at least one key");
    if (list.size() > MAX_KEYS)
        throw error("at most " + std::to_string(MAX_KEYS) + " keys, not " +
                    std::to_string(list.size()));
    std::vector<Key> keys;
    keys.reserve(list.size());
    for (const nlohmann::json& item : list) {
        if (!item.is_object()) throw error("every key must be an object with a frame and a value");
        const auto frame_it = item.find("frame");
        long long frame = 0;
        if (frame_it == item.end() || !key_frame(*frame_it, frame))
            throw error("every key needs a frame, a whole number");
        // Prefix for the later messages about this key, so a user can find it in a long list.
        const std::string at = "key at frame " + std::to_string(frame) + ": ";
        if (frame < 0 || frame > INT_MAX)
            throw error(at + "frames run from 0 to " + std::to_string(INT_MAX));
        Key key;
        key.frame = static_cast<int>(frame);
        const auto value_it = item.find("value");
        if (value_it == item.end()) throw error(at + "no value");
        if (setting.type == SettingType::choice) {
            bool found = false;
            if (value_it->is_string())
                for (std::size_t i = 0; i < setting.choices.size(); ++i)
                    if (*value_it == setting.choices[i].value) {
                        key.value = static_cast<double>(i);
                        found = true;
                    }
            if (!found) throw error(at + value_it->dump() + " is not one of " + choice_names(setting));
        } else {
            double value = 0;
            if (value_it->is_number())
                value = value_it->get<double>();
            else if (!value_it->is_string() ||
                     !parse_float_text(value_it->get_ref<const std::string&>(), value))
                throw error(at + value_it->dump() + " is not a number");
            // Written as a negated "inside the range" so that NaN, for which both comparisons are
            // false, is refused too.
            if (!(value >= setting.min && value <= setting.max))
                throw error(at + shortest_number_text(value) + " is out of range (" +
                            shortest_number_text(setting.min) + " to " +
                            shortest_number_text(setting.max) + ")");
            key.value = value;
        }
        // The ease is optional; without one the key keeps its default, linear.
        if (const auto ease_it = item.find("ease"); ease_it != item.end()) {
            bool found = false;
            for (const auto& [ease, ease_text] : EASES)
                if (ease_it->is_string() && ease_it->get_ref<const std::string&>() == ease_text) {
                    key.ease = ease;
                    found = true;
                }
            if (!found)
                throw error(at + "unknown ease " + ease_it->dump() + " (linear, smooth or hold)");
        }
        keys.push_back(key);
    }
    // Keys may arrive in any order. Sorting gives value_at the order its binary search needs and
    // puts equal frames side by side, so comparing neighbours finds every duplicate.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.frame < b.frame; });
    for (std::size_t i = 1; i < keys.size(); ++i)
        if (keys[i].frame == keys[i - 1].frame)
            throw error("two keys at frame " + std::to_string(keys[i].frame));
    return keys;
}

AnimatedParams animated_params_from_json(const nlohmann::json& body) {
    if (!body.is_object()) throw ParamError("Settings must be a JSON object");
    AnimatedParams params;
    // Walking the table rather than the body means that members with unknown names are ignored,
    // and that settings missing from the body keep their defaults.
    for (const Setting& setting : settings()) {
        const auto it = body.find(setting.name);
        if (it == body.end()) continue;
        if (it->is_array())
            params.set_keys(index_of(setting), keys_from_json(setting, *it));
        else
            set_from_json(setting, params.plain(), *it);
    }
    return params;
}

bool is_keys_text(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '[';
}

AnimatedParams animated_params_from_query(const QueryLookup& lookup) {
    AnimatedParams params;
    for (const Setting& setting : settings()) {
        const std::optional<std::string> text = lookup(setting.name);
        if (!text) continue;
        if (!is_keys_text(*text)) {
            set_from_text(setting, params.plain(), *text);
            continue;
        }
        nlohmann::json list;
        // Malformed text is rethrown as a KeyError naming the setting, so callers handle it like
        // any other bad key list.
        try {
            list = nlohmann::json::parse(*text);
        } catch (const nlohmann::json::parse_error&) {
            throw KeyError(std::string(setting.name) + ": the keys are not valid JSON");
        }
        params.set_keys(index_of(setting), keys_from_json(setting, list));
    }
    return params;
}

}  // namespace qm
