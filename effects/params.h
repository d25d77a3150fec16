// The 18 effect settings, their wire names, defaults and parsing rules.
//
// The fields are declared once, in the table of params.cpp; the query-string
// and JSON parsers both walk that table.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qm {

struct EffectParams {
    int shift = 3;
    int region = 6;
    double random = 0.8;
    int hold = 2;
    int variations = 4;
    double edge_weight = 0.6;
    double edge_sens = 0.7;
    double chunkiness = 0.7;
    std::string wave_type = "noise";
    int ca_red = 0;
    int ca_green = 0;
    int ca_blue = 0;
    int ca_blur = 0;
    std::string noise_type = "none";
    double noise_intensity = 0.0;
    double noise_size = 1.0;
    double noise_speed = 1.0;
    double noise_random = 1.0;

    bool operator==(const EffectParams&) const = default;
};

// A setting that does not parse. Routes answer it with status 500.
struct ParamError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Looks a query parameter up by name: its first occurrence, or nothing.
using QueryLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Builds the record from query parameters; absent fields take their defaults.
EffectParams params_from_query(const QueryLookup& lookup);

// Builds the record from a JSON object (fields converted in table order).
// A body that is not an object, or a field that fails, throws ParamError.
EffectParams params_from_json(const nlohmann::json& body);

// Integer text: optional white space, optional sign, one or more digits,
// optional white space. Out-of-range values fail.
bool parse_int_text(std::string_view text, int& out);

// Float text: optional white space, sign, digits with optional point and
// fraction (".5" and "5." parse), optional exponent, optional white space.
bool parse_float_text(std::string_view text, double& out);

// The wire names in table order, for those who need to list them.
const std::vector<std::string>& param_wire_names();

}  // namespace qm
