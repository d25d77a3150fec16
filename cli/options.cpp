/*
 * Turns the command line into a Request to run, or into text to print and an exit status. CLI11
 * first checks each option's text by itself, against scratch values; what depends on several
 * sources is settled after parsing, with the preset read first and the command line written over
 * it. The setting options are generated from the settings table, so their help, parsing and range
 * checks follow that table. The checking helpers return an empty string for success and otherwise
 * the message, which ends up in bad().
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <span>
#include <sstream>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "system/files.h"
#include "video/flatten.h"
#include "video/image_sequence.h"

#ifndef QM_VERSION
// Used when the build defines no version, so that version_line() still compiles.
#define QM_VERSION "0"
#endif

namespace qm::cli {
namespace {
namespace fs = std::filesystem;

// The app's name, the version line and the start of error lines all take it from here.
constexpr const char* PROGRAM = "quivermark-render";

std::string in_quotes(const std::string& text) {
    return "'" + text + "'";
}

std::string choice_list(const Setting& setting) {
    // The separator goes in front of a value once the list has text, so there is no stray comma at
    // either end. The other list helpers work the same way.
    std::string list;
    for (const SettingChoice& choice : setting.choices)
        list += std::string(list.empty() ? "" : ", ") + choice.value;
    return list;
}

// The format an option names: one of the user's formats, or the lossless
// one for checking frames.
const OutputFormat* option_format(const std::string& name) {
    // Only --format comes through here; a preset's "format" member is looked up with
    // find_output_format alone.
    if (name == lossless_output_format().name) return &lossless_output_format();
    return find_output_format(name);
}

std::string format_list() {
    std::string list;
    for (const OutputFormat& format : output_formats())
        list += std::string(list.empty() ? "" : ", ") + format.name;
    return list;
}

// "source, 2160, 1440, ...": the offered numbers from the largest, as the
// page lists them.
std::string offered_list(std::span<const int> offered) {
    // The span is read-only, so the sort works on a copy.
    std::vector<int> numbers(offered.begin(), offered.end());
    std::ranges::sort(numbers, std::greater<>());
    std::string list = "source";
    for (int n : numbers) list += ", " + std::to_string(n);
    return list;
}

std::string quality_list() {
    std::string list;
    // Follows lower_quality down from high until it returns an empty optional, so the list is in
    // falling order and the loop relies on that chain having an end.
    for (std::optional<Quality> q = Quality::high; q; q = lower_quality(*q))
        list += std::string(list.empty() ? "" : ", ") + std::string(quality_name(*q));
    return list;
}

std::string target_list() {
    std::string list;
    for (const ExportTarget& target : export_targets())
        list += std::string(list.empty() ? "" : ", ") + target.name;
    return list;
}

std::string extension_list() {
    std::string list;
    for (const OutputFormat& format : output_formats())
        list += std::string(list.empty() ? "" : ", ") + format.extension;
    return list;
}

// Empty when the setting's value in params lies within the table's range;
// else what is wrong with it.
std::string range_problem(const Setting& setting, const EffectParams& params) {
    // Choices are matched against their list and booleans have no range, so min and max are read
    // for numbers only.
    if (setting.type == SettingType::choice || setting.type == SettingType::boolean) return {};
    const double value = value_json(setting, params).get<double>();
    // Both ends count as inside: with a range of 0 to 10, 10 passes and 10.5 does not. A NaN fails
    // both comparisons and is reported as well.
    if (value >= setting.min && value <= setting.max) return {};
    return value_text(setting, params) + " is out of range (" + shortest_number_text(setting.min) +
           " to " + shortest_number_text(setting.max) + ")";
}

// Sets the setting from command-line text; empty, or what is wrong with it.
std::string set_setting_text(const Setting& setting, EffectParams& params,
                             const std::string& text) {
    // The name is compared with the table before anything is written, so an unknown choice leaves
    // params as they were.
    if (setting.type == SettingType::choice) {
        for (const SettingChoice& choice : setting.choices)
            if (text == choice.value) {
                set_from_text(setting, params, text);
                return {};
            }
        return in_quotes(text) + " is not one of " + choice_list(setting);
    }
    try {
        set_from_text(setting, params, text);
    } catch (const ParamError&) {
        return in_quotes(text) + (setting.type == SettingType::integer ? " is not a whole number"
                                  : setting.type == SettingType::boolean ? " is not 1 or 0"
                                                                         : " is not a number");
    }
    // The value is already in params when its range is checked. A caller that gets a message back
    // must therefore drop params, as the option validators do with their scratch copy.
    return range_problem(setting, params);
}

// Sets the setting from a preset's JSON value; empty, or what is wrong.
std::string set_setting_json(const Setting& setting, EffectParams& params,
                             const nlohmann::json& value) {
    // Booleans have their own branch because a preset's message speaks of true or false, while the
    // command line's speaks of 1 or 0.
    if (setting.type == SettingType::boolean) {
        try {
            set_from_json(setting, params, value);
        } catch (const ParamError&) {
            return value.dump() + " is not true or false";
        }
        return {};
    }
    if (setting.type == SettingType::choice) {
        if (!value.is_string()) return value.dump() + " is not one of " + choice_list(setting);
        // From here a preset's choice takes the same path as command-line text, so both accept the
        // same names and give the same message.
        return set_setting_text(setting, params, value.get<std::string>());
    }
    // Numbers written as text go on to set_from_json, so "4" is tried like 4; null, true and
    // objects are refused here already.
    if (!value.is_number() && !value.is_string())
        return value.dump() + (setting.type == SettingType::integer ? " is not a whole number"
                                                                    : " is not a number");
    try {
        set_from_json(setting, params, value);
    } catch (const ParamError&) {
        return value.dump() + (setting.type == SettingType::integer ? " is not a whole number"
                                                                    : " is not a number");
    }
    return range_problem(setting, params);
}

bool parse_index(std::string_view text, long long& out) {
    if (text.empty()) return false;
    // Digits are checked first because from_chars would accept a leading minus sign; "-3" and "+3"
    // are both refused here.
    for (char c : text)
        if (c < '0' || c > '9') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // A run of digits too long for a long long makes from_chars report an error, so it is refused
    // and not wrapped.
    return ec == std::errc() && end == text.data() + text.size();
}

// "A:B" with A < B; empty, or what is wrong with the text.
std::string parse_frames(const std::string& text, FrameRange& range) {
    const auto colon = text.find(':');
    const std::string problem = in_quotes(text) + " is not a range A:B of frame indices with A < B";
    if (colon == std::string::npos) return problem;
    // range.first may be written even when the second half fails, so range counts only when the
    // result is empty. "0:48" gives first 0 and end 48, which is 48 frames; "48:48" is refused as
    // empty, and "1:2:3" because its second part, "2:3", is not all digits.
    if (!parse_index(std::string_view(text).substr(0, colon), range.first) ||
        !parse_index(std::string_view(text).substr(colon + 1), range.end) ||
        range.first >= range.end)
        return problem;
    return {};
}

std::string range_text(const Setting& setting) {
    if (setting.type == SettingType::choice) return {};
    if (setting.type == SettingType::boolean) return "1 or 0";
    return shortest_number_text(setting.min) + " to " + shortest_number_text(setting.max);
}

std::string setting_help(const Setting& setting) {
    // The defaults in the help come from a freshly made EffectParams, so they follow the defaults
    // the render starts from.
    const EffectParams defaults;
    std::string help = setting.label;
    // A setting without a unit must have an empty string here, not a null pointer, because its
    // first character is read.
    if (*setting.unit) help += std::string(" (") + setting.unit + ")";
    help += std::string(": ") + setting.help + ".";
    if (setting.type != SettingType::choice)
        return help + " " + range_text(setting) + ", default " + value_text(setting, defaults);
    // The choices as a list, after a line of its own at the text's margin
    // (help2man takes the margin of an option's text from its second line).
    // Each choice then is an entry: the value, two spaces or more, its label.
    help += "\nOne of (default " + value_text(setting, defaults) + "):";
    // The first pass finds the longest value and the second pads to it: with a longest value of 10
    // characters, one of 4 gets 10 + 2 - 4 = 8 spaces, so the labels line up and the longest still
    // has its two.
    std::size_t width = 0;
    for (const SettingChoice& choice : setting.choices)
        width = std::max(width, std::strlen(choice.value));
    for (const SettingChoice& choice : setting.choices)
        help += std::string("\n  ") + choice.value +
                std::string(width + 2 - std::strlen(choice.value), ' ') + choice.label;
    return help;
}

const char* type_name(const Setting& setting) {
    switch (setting.type) {
        case SettingType::integer:
            return "INT";
        case SettingType::real:
            return "NUMBER";
        case SettingType::choice:
            return "NAME";
        case SettingType::boolean:
            return "1|0";
    }
    // Reached only by a type outside the cases above; it keeps the function from ending without a
    // return value.
    return "VALUE";
}

// The text after the options. It is laid out as GNU programs lay out
// theirs, which help2man turns into a manual page: a heading in capitals
// starts a section, paragraphs start at the margin, and a list's entries are
// indented, each a name, two spaces or more, and its text. @EXTENSIONS@
// stands for the formats' extensions.
const char* const FOOTER = R"(OUTPUT
With one INPUT, OUTPUT is the file to write; an existing file of that name is
replaced once the render has succeeded. With -o DIR/ (a name ending in "/" or
an existing folder), every INPUT is rendered into DIR under its save name: the
input's file name without extension, cleaned as the page cleans it, followed by
"_boiled" and the format's extension. Several inputs need -o DIR/. A save name
that is taken is never overwritten: the next free name is used instead
(clip_boiled-2.mp4, clip_boiled-3.mp4, ...). Inputs are rendered one after
another; a failed one does not stop the others.

The format is --format, else OUTPUT's extension (@EXTENSIONS@), else the
preset's "format"; an OUTPUT whose extension names no format is refused unless
one of the others names it. With -o DIR/ the format is mp4 unless named. A
--format that contradicts OUTPUT's extension is refused. An animated GIF input
(.gif) is first turned into a looping clip of five seconds, as the page's
upload does.

Nothing is left behind but finished files: the render works in a hidden folder
beside the output and moves its result into place at the end.

PRESETS
A preset is a JSON object with the settings as members, named as above without
the dashes ({"shift": 4, "noise_type": "grain_fine"}); values may be numbers or
text. A setting that changes over the clip holds a list of keys instead:
[{"frame": 0, "value": 2}, {"frame": 48, "value": 8, "ease": "smooth"}].
Between two keys the value follows the earlier key's ease (linear, the default;
smooth; hold); before the first key the first value holds, after the last the
last. Whole-number settings round half away from zero; styles hold. An optional
member "format" names the format, and "background" the colour under a clip's
transparency ("#rrggbb"); "quality", "size", "fps", "range" and "target" are
those of EXPORT. Other members are ignored. Settings given on the command line
win over the preset's, keys and all.

SEQUENCES
An image sequence (PNG, JPEG, TIFF or WebP files numbered one after another
from any start, 8 or 16 bits) is named by its pattern (shot_%04d.png), by any
one of its frames (shot_0001.png), or by a folder that holds it alone.
--sequence_fps sets its frame rate (default 24). A gap in the numbers, images
of different sizes, or two sequences in one folder are refused (status 2).

FRAMES
--frames A:B (or a preset's "range": [A, B]) renders frames A to B-1 only
(counted from 0). Each frame gets the effect of its index in the whole clip, so
chunks rendered apart and joined match a whole render. A range that goes past
the clip's end renders to the end and says so. Chunks carry no sound: join them
with ffmpeg's concat demuxer (-c copy), then add the source's sound once.

THREADS
--threads N keeps a render to about N processors: N threads run the effect,
sharing a pool of N for the work within each frame, and the encoder (ffmpeg's
codec and filters) runs on N threads as well.

EXPORT
--quality high (the default), standard or small trades size for detail. --size
N scales the rendered frames down to N pixels on their long side (never up);
--fps N takes frames evenly down to N per second (never above the clip's rate);
each frame keeps its effect. --target telegram_sticker (VP9 WebM, 512 px, at
most 30 fps, 3 s from the first frame and 256 KB, no sound) or discord_sticker
(Animated PNG, 320 px, at most 512 KB) fixes the format, size and quality,
encoding again at a lower quality (three times at most) until the file fits,
and fails saying what it reached when it cannot.

EXIT STATUS
  0         every input rendered
  1         a render failed
  2         bad arguments, or an image sequence with images of two sizes
  130, 143  stopped by SIGINT, SIGTERM (nothing of the stopped render is kept)
)";

std::string footer_text() {
    std::string text = FOOTER;
    const std::string mark = "@EXTENSIONS@";
    // FOOTER must contain the mark: without it find() gives npos and replace() throws. Only the
    // first occurrence is replaced.
    text.replace(text.find(mark), mark.size(), extension_list());
    return text;
}

// The help as GNU programs write theirs (and help2man reads): the usage line,
// the description, the options by group with "-o, --output" names, the
// footer.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode) const override {
        std::string out = make_usage(app, name) + "\n" + app->get_description() + "\n";
        for (const std::string& group : app->get_groups()) {
            // In CLI11 an empty group name marks options that are hidden from the help.
            if (group.empty()) continue;
            // Positional arguments first, then the options, in their order.
            std::vector<const CLI::Option*> options = app->get_options(
                [&group](const CLI::Option* opt) { return opt->get_group() == group; });
            std::stable_partition(options.begin(), options.end(),
                                  [](const CLI::Option* opt) { return !opt->nonpositional(); });
            if (options.empty()) continue;
            out += "\n" + group + ":\n";
            for (const CLI::Option* option : options)
                out += make_option(option, !option->nonpositional());
        }
        return out + "\n" + app->get_footer();
    }

    std::string make_usage(const CLI::App* app, std::string) const override {
        // The line is written out and not derived from the options, so a change to which ones are
        // required has to be made here too.
        return "Usage: " + app->get_name() + " [OPTIONS] INPUT... -o OUTPUT\n";
    }

    std::string make_option_name(const CLI::Option* opt, bool positional) const override {
        // A positional that takes more than one value gets dots, as in "INPUT..."; an option lists
        // its short names before its long ones, as in "-q, --quiet".
        if (positional) return opt->get_name(true) + (opt->get_expected_max() > 1 ? "..." : "");
        std::string names;
        for (const std::string& name : opt->get_snames())
            names += (names.empty() ? "-" : ", -") + name;
        for (const std::string& name : opt->get_lnames())
            names += (names.empty() ? "--" : ", --") + name;
        return names;
    }

    std::string make_option_opts(const CLI::Option* opt) const override {
        // Positionals and flags show no value name; a flag is known by its type size of 0. The
        // base formatter would also add marks such as REQUIRED, which this override leaves out.
        if (!opt->nonpositional() || opt->get_type_size() == 0) return {};
        return " " + opt->get_type_name();
    }
};

// One export option's text read as the preset member of its name; empty,
// or what is wrong with it.
std::string export_option_problem(const char* member, const std::string& text,
                                  ExportRequest* out = nullptr) {
    // Without out the text is only checked and the value read goes away with scratch. The
    // validators call it that way; parse_command_line calls it again with the real ExportRequest
    // once the preset has been read.
    ExportRequest scratch;
    // The inner braces pair a name with a value, so the library builds an object of one member,
    // such as {"size": "600"}, and the option goes through the same reader as a preset.
    std::string problem = read_export_json(nlohmann::json{{member, text}}, out ? *out : scratch);
    // "size: \"600\" is not ..." reads as the option's own text.
    const std::string prefix = std::string(member) + ": ";
    if (problem.starts_with(prefix)) problem.erase(0, prefix.size());
    // The option's text in the quotes of the other options' messages.
    const std::string dumped = nlohmann::json(text).dump();
    // Both replacements happen only when the message begins as expected, so one worded otherwise
    // passes unchanged. For the text abc, the start "size: " loses its 6 characters above, then
    // the 5 of "abc" in double quotes become 'abc'. Dumping the same text makes any escapes in it
    // match.
    if (problem.starts_with(dumped)) problem.replace(0, dumped.size(), in_quotes(text));
    return problem;
}

// Reads the preset; empty, or what is wrong with it.
std::string read_preset(const std::string& path, PresetValues out) {
    // Binary mode keeps the file's bytes as they are, so the byte position in a JSON error fits
    // the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read the preset " + path;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return "cannot read the preset " + path;
    // An empty file arrives as empty text, which the parser refuses, so it is reported as invalid
    // JSON.
    return read_preset_text(text.str(), path, out);
}

// The result's request stays empty, which is how main knows to print the line and end with this
// status.
ParseResult bad(std::string line) {
    ParseResult result;
    result.exit_status = 2;
    result.error_line = std::string(PROGRAM) + ": " + line;
    return result;
}

}  // namespace

// out is passed by value, yet parse_command_line reads its own variables after the call, so the
// members of PresetValues have to refer to the caller's objects. Values are stored as they are
// read: a preset that fails halfway has already changed some of them, and the caller must give up
// on any message, as parse_command_line does.
std::string read_preset_text(const std::string& text, const std::string& path, PresetValues out) {
    nlohmann::json preset;
    try {
        preset = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        return "the preset " + path + " is not valid JSON (at byte " + std::to_string(e.byte) + ")";
    } catch (const nlohmann::json::out_of_range&) {
        // A number that no double holds, such as 1e400.
        return "the preset " + path + " is not valid JSON (a number out of range)";
    }
    // A list or a bare number is valid JSON too, but has no members to look up.
    if (!preset.is_object()) return "the preset " + path + " is not a JSON object";
    const auto table = settings();
    // The loop walks the table and not the preset, so members that name no setting are passed
    // over, and i is the index under which set_keys files the keys.
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Setting& setting = table[i];
        const auto it = preset.find(setting.name);
        if (it == preset.end()) continue;
        // Tested before set_setting_json, which is written for single values. A list of keys gets
        // only the checks that keys_from_json makes.
        if (it->is_array()) {
            // Keys: the setting changes over the clip.
            try {
                out.params.set_keys(i, keys_from_json(setting, *it));
            } catch (const KeyError& e) {
                return "the preset " + path + ": " + e.what();
            }
            continue;
        }
        std::string problem = set_setting_json(setting, out.params.plain(), *it);
        if (!problem.empty()) return "the preset " + path + ": " + setting.name + ": " + problem;
    }
    if (std::string problem = read_export_json(preset, out.exported); !problem.empty())
        return "the preset " + path + ": " + problem;
    if (const auto it = preset.find("background"); it != preset.end()) {
        // A member that is not text gives an empty optional, so a number is reported with the same
        // message as text that names no colour.
        const std::optional<cv::Vec3b> colour =
            it->is_string() ? parse_background(it->get<std::string>()) : std::nullopt;
        if (!colour) return "the preset " + path + ": background: " + it->dump() + " is not a colour #rrggbb";
        out.background = *colour;
    }
    if (const auto it = preset.find("format"); it != preset.end()) {
        // Text that names no format and a member that is not text both end as a null pointer, so
        // one message covers the two.
        out.format = it->is_string() ? find_output_format(it->get<std::string>()) : nullptr;
        if (!out.format)
            return "the preset " + path + ": format: " + it->dump() + " is not one of " +
                   format_list();
    }
    return {};
}

std::string version_line() {
    return std::string(PROGRAM) + " " + QM_VERSION;
}

// Declares the options, lets CLI11 parse, then settles inputs, preset, overrides and format in
// that order, since later steps read what earlier ones stored. A failure returns at once through
// bad(), so only the first problem is reported. Only the last return carries a request; help and
// version return text for main to print.
ParseResult parse_command_line(int argc, const char* const* argv) {
    CLI::App app{
        "Renders video clips and animated GIFs with the line boil effect, without a window.",
        PROGRAM};
    app.footer(footer_text());
    app.set_version_flag("--version", version_line(), "Print the version and exit");
    app.formatter(std::make_shared<HelpFormatter>());
    // Set after the formatter is replaced; before that, the width would go to the one that is
    // dropped.
    app.get_formatter()->column_width(30);
    // Unknown options are collected and named after parsing, before any
    // value that follows them is taken for something else.
    app.allow_extras();

    // CLI11 keeps references to the variables given to add_option, so request and the strings
    // below must stay in place until parse() has returned.
    Request request;
    // An option given twice takes its last value, so that a later option
    // overrides an earlier one (as in scripts that add to a base command).
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // INPUT goes back to taking all its values; under the default set above, only the last of
    // several clips would be kept.
    app.add_option("INPUT", request.inputs,
                   "Video clips, animated GIFs or image sequences (one or more; see SEQUENCES)")
        ->required()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->type_name("FILE");
    app.add_option("-o,--output", request.output,
                   "Output file, or DIR/ for several inputs (see OUTPUT); required")
        ->required()
        ->type_name("OUTPUT");
    std::string format_name;
    // An empty string from a validator accepts the text. The name is looked up again after
    // parsing, because the final format also depends on the output's extension, the target and the
    // preset.
    app.add_option("--format", format_name,
                   "Output format: " + format_list() +
                       " (default: OUTPUT's extension, else the preset's; mp4 for -o DIR/); " +
                       lossless_output_format().name +
                       " writes lossless frames (FFV1 in MKV, no sound) for checking them")
        ->type_name("NAME")
        ->check(CLI::Validator(
            [](std::string& text) {
                return option_format(text)
                           ? std::string()
                           : in_quotes(text) + " is not one of " + format_list();
            },
            ""));
    std::string preset_path;
    // Kept as text until the preset has been read, because the preset can set the same colour and
    // this one must win. An empty string later counts as the option not given.
    std::string background_text;
    app.add_option("--background", background_text,
                   "Colour #rrggbb under a clip's transparency in formats without alpha, such as "
                   "mp4 (default #000000)")
        ->type_name("COLOUR");
    // (--fps is the output's rate, below.)
    std::string sequence_fps_text;
    app.add_option("--sequence_fps", sequence_fps_text, "Frame rate of an image sequence input (default 24)")
        ->type_name("RATE");
    // CLI11 adds a validator's description to the value name in the help; the empty descriptions
    // here and below keep it to "FILE.json" and the like.
    app.add_option("--preset", preset_path, "Settings from a JSON preset (see PRESETS)")
        ->type_name("FILE.json")
        ->check(CLI::ExistingFile.description(""));
    std::string frames_text;
    app.add_option("--frames", frames_text, "Render frames A to B-1 only, without sound")
        ->type_name("A:B")
        ->check(CLI::Validator(
            [](std::string& text) {
                // This range is dropped. The text is parsed again after the preset has been read,
                // whose own range it then replaces.
                FrameRange range;
                return parse_frames(text, range);
            },
            ""));
    // Each text is checked alone by its validator and applied later over the preset's values; one
    // left empty leaves the preset's choice standing.
    std::string quality_text, size_text, fps_text, target_text;
    app.add_option("--quality", quality_text,
                   "Encoding quality: " + quality_list() + " (default: " + std::string(quality_name(ExportOptions{}.quality)) + ")")
        ->type_name("NAME")
        ->check(CLI::Validator([](std::string& text) { return export_option_problem("quality", text); }, ""));
    app.add_option("--size", size_text,
                   "Long side of the output in pixels: " + offered_list(offered_long_sides()) +
                       " (default: source; never enlarged)")
        ->type_name("N")
        ->check(CLI::Validator([](std::string& text) { return export_option_problem("size", text); }, ""));
    app.add_option("--fps", fps_text,
                   "Frame rate: " + offered_list(offered_frame_rates()) + " (default: source; never above it)")
        ->type_name("N")
        ->check(CLI::Validator([](std::string& text) { return export_option_problem("fps", text); }, ""));
    app.add_option("--target", target_text,
                   "A fixed recipe within a place's limits: " + target_list() + " (see EXPORT)")
        ->type_name("NAME")
        ->check(CLI::Validator([](std::string& text) { return export_option_problem("target", text); }, ""));
    // 0 is refused here, so it cannot be given by hand; main sets OpenCV's thread count only for
    // values above 0.
    app.add_option("--threads", request.threads,
                   "Processors to keep the render to, 1 to 256 (see THREADS; default: all)")
        ->type_name("N")
        ->check(CLI::Range(1, 256).description(""));
    app.add_flag("-q,--quiet", request.quiet, "No progress and no summary; errors only");

    // One option per setting, in table order, grouped as the page groups them.
    const auto table = settings();
    // Both vectors get their full size before the loop: add_option keeps a reference to
    // setting_texts[i], and growing the vector would leave the earlier references dangling.
    std::vector<std::string> setting_texts(table.size());
    std::vector<CLI::Option*> setting_options(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The validator below captures this reference and runs only during parse(). It then still
        // names the element of table and not something that ended with the loop's turn.
        const Setting& setting = table[i];
        // A setting without a panel is listed under the heading "Settings".
        setting_options[i] = app.add_option(std::string("--") + setting.name, setting_texts[i],
                                            setting_help(setting))
                                 ->type_name(type_name(setting))
                                 ->group(setting.panel ? setting.panel->heading : "Settings")
                                 ->check(CLI::Validator(
                                     [&setting](std::string& text) {
                                         // Checked on default values, so nothing reaches request
                                         // before the preset has been read.
                                         EffectParams scratch;
                                         return set_setting_text(setting, scratch, text);
                                     },
                                     ""));
    }

    // Requests for help and the version arrive as exceptions derived from ParseError, so their
    // handlers must stand before that one; otherwise --help would be reported as a bad argument.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        ParseResult result;
        result.out_text = app.help();
        return result;
    } catch (const CLI::CallForAllHelp&) {
        ParseResult result;
        result.out_text = app.help("", CLI::AppFormatMode::All);
        return result;
    } catch (const CLI::CallForVersion& e) {
        ParseResult result;
        result.out_text = std::string(e.what()) + "\n";
        return result;
    } catch (const CLI::ParseError& e) {
        return bad(std::string(e.what()) + " (see --help)");
    }

    // allow_extras lets parse() succeed with words it does not know, so they are refused here,
    // before any path is looked at. With a misspelt "--shfit 4", the 4 may be taken for an INPUT,
    // and the message would otherwise be about a missing file 4. Only the first such word is
    // named.
    if (const std::vector<std::string> extras = app.remaining(); !extras.empty()) {
        const std::string& extra = extras.front();
        return bad((extra.starts_with("-") ? "unknown option " : "unexpected argument ") + extra +
                   " (see --help)");
    }
    for (const std::string& input : request.inputs) {
        std::error_code ec;
        try {
            // One entry is pushed for each input, empty for an ordinary file, so that sequences[i]
            // belongs to inputs[i] as main reads them. A sequence skips the file tests below,
            // because a pattern such as shot_%04d.png need not exist as a file.
            request.sequences.push_back(sequence_of_input(input));
            if (request.sequences.back()) continue;
        } catch (const SequenceError& e) {
            // A folder of no images at all is no sequence's folder.
            if (e.kind == SequenceError::Kind::no_images && fs::is_directory(input, ec))
                return bad("the input " + input + " is a folder without images");
            return bad(input + ": " + e.what());
        }
        // With an error code these calls do not throw on a path that cannot be examined; it counts
        // as not found.
        if (!fs::exists(input, ec)) return bad("no input file " + input);
        if (fs::is_directory(input, ec)) return bad("the input " + input + " is a folder");
    }
    if (!sequence_fps_text.empty()) {
        const std::optional<double> fps = parse_sequence_fps(sequence_fps_text);
        if (!fps)
            return bad("--sequence_fps " + sequence_fps_text + " is not a frame rate above 0 (at most 1000)");
        request.sequence_fps = *fps;
    }

    // The preset first, then the command line over it.
    const OutputFormat* preset_format = nullptr;
    ExportRequest exported;
    if (!preset_path.empty()) {
        std::string problem =
            read_preset(preset_path, {request.params, preset_format, exported, request.background});
        if (!problem.empty()) return bad(problem);
    }
    if (!background_text.empty()) {
        // This option has no validator, so its text is judged only here.
        const std::optional<cv::Vec3b> colour = parse_background(background_text);
        if (!colour) return bad("--background " + background_text + " is not a colour #rrggbb");
        request.background = *colour;
    }
    // The export options over the preset's.
    if (!quality_text.empty()) export_option_problem("quality", quality_text, &exported);
    // As with the quality, the returned message is dropped, because the option's validator has
    // already accepted the same text by the same reader.
    if (!size_text.empty()) export_option_problem("size", size_text, &exported);
    if (!fps_text.empty()) export_option_problem("fps", fps_text, &exported);
    if (!target_text.empty()) export_option_problem("target", target_text, &exported);
    // Copied only after all four options are in. The preset's range is not among these options and
    // is taken from exported further down.
    request.export_options = exported.options;
    // An option gives the setting one value for the whole clip, in place of
    // any keys the preset has for it.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (setting_options[i]->count() > 0) {
            // Both steps are needed: the first alone would leave the preset's keys in place. With
            // --shift 4 over a preset that has keys at frames 0 and 48, the setting ends with the
            // plain value 4 and no keys. The validator has already accepted the text, so the
            // message is dropped.
            set_setting_text(table[i], request.params.plain(), setting_texts[i]);
            request.params.set_keys(i, {});
        }

    if (!frames_text.empty()) {
        FrameRange range;
        // The validator has accepted this text, so range is filled whatever the dropped result.
        // The preset's range is looked at only without --frames; with neither, request.frames is
        // left alone.
        parse_frames(frames_text, range);
        request.frames = range;
    } else if (exported.range) {
        request.frames = FrameRange{exported.range->first, exported.range->second};
    }

    // Where the output goes: a folder for several inputs, "DIR/" or an
    // existing folder; else one file.
    std::error_code ec;
    // A name ending in "/" counts as a folder even when it does not exist yet, since main creates
    // it; without the slash only an existing folder does.
    request.to_folder = request.output.ends_with('/') || fs::is_directory(request.output, ec);
    if (request.inputs.size() > 1 && !request.to_folder)
        return bad("several inputs need a folder to write into: -o DIR/");

    // Null only when --format was not given, because its validator accepts just the names that
    // option_format finds.
    const OutputFormat* named = format_name.empty() ? nullptr : option_format(format_name);
    const OutputFormat* by_extension = nullptr;
    // A PNG sequence is named by its files' pattern: out/frame_%05d.png.
    const bool png_pattern = !request.to_folder && has_extension(request.output, ".png") &&
                             fs::path(request.output).filename().string().find('%') != std::string::npos;
    // A pattern settles the format and skips the loop, in which the last format with a matching
    // extension would win. For a folder neither branch sets it, so "clips.mp4/" names no format.
    if (png_pattern) by_extension = find_output_format("png");
    else if (!request.to_folder)
        for (const OutputFormat& format : output_formats())
            if (has_extension(request.output, format.extension)) by_extension = &format;
    // Formats are compared by address here and below, so the lookups must return the same object
    // for a format and not a copy.
    if (named && by_extension && named != by_extension)
        return bad("--format " + format_name + " does not match the extension of " +
                   request.output);
    if (const ExportTarget* target = request.export_options.target) {
        // The target's format, which a named format or the output's
        // extension must not contradict.
        const OutputFormat* made = find_output_format(target->format);
        // A target's format has to be a name that find_output_format knows, since made is used
        // without a null test.
        if ((named && named != made) || (by_extension && by_extension != made))
            return bad(std::string("the ") + target->name + " target makes " + made->name +
                       " files (" + made->extension + ")");
        // From here the target counts as if --format had named its format, which puts it ahead of
        // the preset's "format" member.
        named = made;
    }
    // A file whose name does not say its format, nor any option which, would
    // be taken for another kind of file.
    if (!request.to_folder && !named && !by_extension && !preset_format)
        return bad("the extension of " + request.output + " names no format (" + extension_list() +
                   "); name one with --format " + format_list());
    // Where both of the first two are set they are equal by now. A preset's format gives way to
    // the extension: webm in the preset and -o out.mp4 make an mp4. The default is reached only
    // for a folder, as a file without any format was refused above.
    request.format = named           ? named
                     : by_extension  ? by_extension
                     : preset_format ? preset_format
                                     : &default_output_format();

    // Catches a format taken from --format or the preset whose output is one plain name, such as
    // --format png -o frames when no folder of that name exists.
    if (request.format->image_sequence && !request.to_folder && !png_pattern)
        return bad(std::string("the ") + request.format->name +
                   " format writes numbered files: -o DIR/ or a pattern such as out/frame_%05d.png");
    // For a single file the folder must exist already; main creates only the folder of a folder
    // output.
    if (!request.to_folder) {
        const fs::path output(request.output);
        // A bare name such as out.mp4 has an empty parent path, which is_directory would not find,
        // so the current folder stands in for it.
        const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
        if (!fs::is_directory(folder, ec))
            return bad("no folder " + folder.string() + " for " + request.output);
        // equivalent() compares the files and not their spelling, so ./clip.mp4 and clip.mp4 count
        // as one. It needs both to exist, hence the test before it. The first input is enough,
        // because several inputs with a single output file were refused above.
        if (fs::exists(output, ec) && fs::equivalent(output, request.inputs.front(), ec))
            return bad("OUTPUT " + request.output + " is the INPUT");
    }

    ParseResult result;
    // Moved last, after the checks that still read request. The app keeps references to its
    // members but parses nothing more.
    result.request = std::move(request);
    return result;
}

}  // namespace qm::cli
