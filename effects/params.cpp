/*
 * Turns request settings, from a query string or a JSON object, into an EffectParams record. One
 * table pairs each wire name with a pointer to member, whose type decides how the value is parsed,
 * and with a default. Both builders start from a record of defaults, walk the table in order and
 * overwrite the fields that are present, so the first bad field in table order is the one
 * reported. The two text parsers are shared: JSON strings for numeric settings go through the same
 * grammar as query text. Nothing here checks whether a number suits its effect, only that it
 * parses and fits its type.
 */
#include "effects/params.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <variant>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// The three kinds of field, each with its member and its default.
struct IntField {
    int EffectParams::*member;
    int fallback;
};
struct FloatField {
    double EffectParams::*member;
    double fallback;
};
struct TextField {
    std::string EffectParams::*member;
    const char* fallback;
};

// One row of the table. The alternative held in kind selects the parser, so a new setting of an
// existing kind needs only a row here and a member in EffectParams.
struct Field {
    const char* name;  // the wire name
    std::variant<IntField, FloatField, TextField> kind;
};

// Every setting, in the order in which requests are converted.
const Field FIELDS[] = {
    {"shift", IntField{&EffectParams::shift, 3}},
    {"region", IntField{&EffectParams::region, 6}},
    {"random", FloatField{&EffectParams::random, 0.8}},
    {"hold", IntField{&EffectParams::hold, 2}},
    {"variations", IntField{&EffectParams::variations, 4}},
    {"edge_weight", FloatField{&EffectParams::edge_weight, 0.6}},
    {"edge_sens", FloatField{&EffectParams::edge_sens, 0.7}},
    {"chunkiness", FloatField{&EffectParams::chunkiness, 0.7}},
    {"wave_type", TextField{&EffectParams::wave_type, "noise"}},
    {"ca_red", IntField{&EffectParams::ca_red, 0}},
    {"ca_green", IntField{&EffectParams::ca_green, 0}},
    {"ca_blue", IntField{&EffectParams::ca_blue, 0}},
    {"ca_blur", IntField{&EffectParams::ca_blur, 0}},
    {"noise_type", TextField{&EffectParams::noise_type, "none"}},
    {"noise_intensity", FloatField{&EffectParams::noise_intensity, 0.0}},
    {"noise_size", FloatField{&EffectParams::noise_size, 1.0}},
    {"noise_speed", FloatField{&EffectParams::noise_speed, 1.0}},
    {"noise_random", FloatField{&EffectParams::noise_random, 1.0}},
};

// Merges several lambdas into one visitor for std::visit. A visitor must accept each alternative
// of the variant, so adding a fourth kind stops the visits below from compiling until they handle
// it.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A fixed ASCII set, independent of the locale and well defined for negative char values, which
// std::isspace is not.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The result is a view into the caller's characters, so it must not outlive them. Text made only
// of white space becomes empty, which both parsers then reject.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The message carries the wire name but not the rejected value.
[[noreturn]] void fail(const Field& field) {
    throw ParamError(std::string("Invalid value for ") + field.name);
}

// Writes the table's fallbacks over the member initialisers of EffectParams. The same values stand
// in both places, so a changed default must be changed in both, or a default-constructed record
// will differ from a parsed empty request.
EffectParams defaults() {
    EffectParams params;
    for (const Field& field : FIELDS) {
        std::visit(Overloaded{
                       [&](const IntField& f) { params.*f.member = f.fallback; },
                       [&](const FloatField& f) { params.*f.member = f.fallback; },
                       [&](const TextField& f) { params.*f.member = f.fallback; },
                   },
                   field.kind);
    }
    return params;
}

// A JSON number truncated toward zero into an int; fails outside the range
// of int (and on NaN).
bool int_from_json_number(const nlohmann::json& value, int& out) {
    // is_number_integer is also true for unsigned values, hence the second test: a value above the
    // int64 range must not be read as signed, where it could wrap.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<std::int64_t>();
        if (v < INT_MIN || v > INT_MAX) return false;
        out = static_cast<int>(v);
        return true;
    }
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT_MAX)) return false;
        out = static_cast<int>(v);
        return true;
    }
    // Truncation comes before the range test, so 2147483647.5 is accepted as 2147483647 and -3.9
    // gives -3. The test is written as a negated conjunction because NaN fails both comparisons.
    const double v = std::trunc(value.get<double>());
    if (!(v >= static_cast<double>(INT_MIN) && v <= static_cast<double>(INT_MAX))) return false;
    out = static_cast<int>(v);
    return true;
}

}  // namespace

// On failure out keeps its old value. Leading zeros are allowed, so " +007 " gives 7, while "3.0"
// fails at the point.
bool parse_int_text(std::string_view text, int& out) {
    text = trim(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    for (char c : text)
        if (!is_digit(c)) return false;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    // The negative side reaches one further: "-2147483648" parses, "2147483648" does not. The
    // negation below is done in 64 bits because that magnitude does not fit in an int.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 31 : std::uint64_t{INT_MAX};
    if (magnitude > limit) return false;
    out = negative ? static_cast<int>(-static_cast<std::int64_t>(magnitude))
                   : static_cast<int>(magnitude);
    return true;
}

// Checks the grammar by hand first, which keeps out spellings from_chars would take, such as "inf"
// and "nan". On failure out is left untouched.
bool parse_float_text(std::string_view text, double& out) {
    text = trim(text);
    std::size_t pos = 0;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const std::size_t number_start = pos;
    std::size_t int_digits = 0, frac_digits = 0;
    while (pos < text.size() && is_digit(text[pos])) ++pos, ++int_digits;
    const std::size_t int_end = pos;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        while (pos < text.size() && is_digit(text[pos])) ++pos, ++frac_digits;
    }
    // Rejects a lone sign or point, as well as empty text.
    if (int_digits + frac_digits == 0) return false;
    long exponent = 0;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        bool exp_negative = false;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
            exp_negative = text[pos] == '-';
            ++pos;
        }
        if (pos >= text.size() || !is_digit(text[pos])) return false;
        while (pos < text.size() && is_digit(text[pos])) {
            // Stops growing once it reaches 100000, so a long exponent cannot overflow:
            // "1e99999999" stays at 999999. The value serves only to tell overflow from underflow
            // below; from_chars reads the exponent itself.
            if (exponent < 100000) exponent = exponent * 10 + (text[pos] - '0');
            ++pos;
        }
        if (exp_negative) exponent = -exponent;
    }
    if (pos != text.size()) return false;

    // from_chars takes no "+" sign; the grammar is already checked, so it
    // reads the whole rest.
    const std::string_view number = text.substr(number_start);
    double value = 0.0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                     std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Too small or too large for a double. The decimal exponent of the
        // leading significant digit tells which: a tiny value rounds to zero,
        // a huge one would be infinity, which is not accepted.
        long lead = 0;
        std::size_t first = number_start;
        while (first < int_end && text[first] == '0') ++first;
        if (first < int_end) {
            // For "123e400" the leading digit is in the hundreds, so lead is 2 and the sum 402:
            // too large, refused.
            lead = static_cast<long>(int_end - first) - 1;
        } else {
            // Skips the point and counts the zeros after it. For "0.001e-400" zeros is 2, lead is
            // -3 and the sum -403, so the value becomes zero.
            std::size_t p = int_end + 1;
            long zeros = 0;
            while (p < text.size() && text[p] == '0') ++p, ++zeros;
            lead = -zeros - 1;
        }
        if (lead + exponent >= 0) return false;
        value = 0.0;
    } else if (ec != std::errc() || end != number.data() + number.size()) {
        return false;
    }
    if (!std::isfinite(value)) return false;
    out = negative ? -value : value;
    return true;
}

EffectParams params_from_query(const QueryLookup& lookup) {
    EffectParams params = defaults();
    for (const Field& field : FIELDS) {
        const std::optional<std::string> text = lookup(field.name);
        // An absent parameter keeps its default, but one that is present and empty is parsed, and
        // so fails for a numeric field.
        if (!text) continue;
        std::visit(Overloaded{
                       [&](const IntField& f) {
                           if (!parse_int_text(*text, params.*f.member)) fail(field);
                       },
                       [&](const FloatField& f) {
                           if (!parse_float_text(*text, params.*f.member)) fail(field);
                       },
                       [&](const TextField& f) { params.*f.member = *text; },
                   },
                   field.kind);
    }
    return params;
}

EffectParams params_from_json(const nlohmann::json& body) {
    if (!body.is_object()) throw ParamError("Settings must be a JSON object");
    EffectParams params = defaults();
    for (const Field& field : FIELDS) {
        const auto it = body.find(field.name);
        if (it == body.end()) continue;
        const nlohmann::json& value = *it;
        std::visit(
            Overloaded{
                [&](const IntField& f) {
                    int& out = params.*f.member;
                    // A JSON number 3.7 is truncated to 3, whereas the string "3.7" fails, since
                    // strings follow the integer grammar. Null, arrays and objects fail for
                    // numeric fields.
                    if (value.is_number()) {
                        if (!int_from_json_number(value, out)) fail(field);
                    } else if (value.is_string()) {
                        if (!parse_int_text(value.get_ref<const std::string&>(), out)) fail(field);
                    } else if (value.is_boolean()) {
                        out = value.get<bool>() ? 1 : 0;
                    } else {
                        fail(field);
                    }
                },
                [&](const FloatField& f) {
                    double& out = params.*f.member;
                    if (value.is_number()) {
                        out = value.get<double>();
                    } else if (value.is_string()) {
                        if (!parse_float_text(value.get_ref<const std::string&>(), out)) fail(field);
                    } else if (value.is_boolean()) {
                        out = value.get<bool>() ? 1.0 : 0.0;
                    } else {
                        fail(field);
                    }
                },
                [&](const TextField& f) {
                    // Anything but a string names no stage setting and
                    // selects the stage's fallback.
                    params.*f.member = value.is_string() ? value.get<std::string>() : std::string();
                },
            },
            field.kind);
    }
    return params;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid.
const std::vector<std::string>& param_wire_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> list;
        for (const Field& field : FIELDS) list.emplace_back(field.name);
        return list;
    }();
    return names;
}

}  // namespace qm
