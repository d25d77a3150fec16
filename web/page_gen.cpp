// Build tool: writes the served page from its template, filling in the
// settings' controls from the settings table and the export lists from the
// export tables, and the script modules that give those tables to the
// page's other modules.
//
//   qm_page_gen TEMPLATE OUTPUT CONTROLS_MODULE EXPORT_MODULE
//
// Marker lines of the template are replaced: "<!-- settings: left column
// -->" and "<!-- settings: right column -->" by the parameter groups of that
// column; "<!-- export: formats -->", "<!-- export: qualities -->", "<!--
// export: sizes -->" and "<!-- export: frame rates -->" by the options of
// those lists, indented as the marker is. CONTROLS_MODULE (js/controls.js)
// and EXPORT_MODULE (js/export_tables.js) are written whole.
#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "effects/settings.h"
#include "video/export_options.h"
#include "video/output_formats.h"

namespace {

using qm::Setting;
using qm::SettingType;

// Escapes what would end a text node or a double-quoted attribute value. A single quote passes
// unchanged, so the result belongs in text or between double quotes. The single pass never escapes
// the & of an entity it has just added.
std::string escape_html(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string number_text(double value) { return qm::shortest_number_text(value); }

// The value display's text at load: the default as the control reports it,
// or with a fixed number of digits after the point.
std::string display_text(const Setting& setting) {
    // Negative digits mean the unchanged number. With two digits a default of 0.5 reads "0.50".
    if (setting.display_digits < 0) return number_text(setting.default_value);
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(setting.display_digits);
    out << setting.default_value;
    return out.str();
}

// Numbers and styles can change over the clip (but those that are one value
// for the whole clip, like the seed): their rows have a key toggle.
bool keyable(const Setting& s) { return qm::takes_keys(s); }

std::string key_toggle(const Setting& s) {
    return "                <button type=\"button\" class=\"key-toggle\" id=\"key-" +
           std::string(s.control_id) + "\" aria-pressed=\"false\" aria-label=\"Key of " +
           escape_html(s.label) + " at this frame\" title=\"Key at this frame (K)\"></button>\n";
}

// "Max Shift, Region Size and CA Blur": the labels of the settings given in
// pixels, which relative_sizes scales.
std::string pixel_setting_labels() {
    std::vector<std::string> labels;
    for (const Setting& s : qm::settings())
        if (s.pixel_size) labels.push_back(escape_html(s.label));
    std::string out;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // The last label is joined by " and ", the earlier ones by a comma: of three labels, the
        // second gets ", " before it and the third " and ".
        if (i > 0) out += i + 1 == labels.size() ? " and " : ", ";
        out += labels[i];
    }
    return out;
}

// A switch: the checkbox before its name, the help under both; the switch of
// sizes that follow the picture also names the settings it scales.
std::string switch_row(const Setting& s) {
    const std::string id = s.control_id;
    std::string out = "            <div class=\"param-row param-switch\">\n";
    out += "                <label for=\"" + id + "\"><span>" + escape_html(s.label) +
           "</span></label>\n";
    out += "                <input type=\"checkbox\" id=\"" + id + "\"" +
           (s.default_value != 0 ? " checked" : "") + ">\n";
    out += "                <div class=\"param-desc\">" + escape_html(s.help) + "</div>\n";
    // The labels come back already escaped, so they are added as they are; escaping them again
    // would show entities as text.
    if (std::string(s.name) == "relative_sizes")
        out += "                <div class=\"param-desc\" id=\"" + id + "Scaled\">Scaled: " +
               pixel_setting_labels() + "</div>\n";
    out += "            </div>\n";
    return out;
}

std::string row(const Setting& s) {
    if (s.type == SettingType::boolean) return switch_row(s);
    const std::string id = s.control_id;
    std::string out = keyable(s) ? "            <div class=\"param-row keyable\">\n"
                                 : "            <div class=\"param-row\">\n";
    out += "                <label for=\"" + id + "\"><span>" + escape_html(s.label) + "</span>";
    if (s.type != SettingType::choice) {
        out += "<span class=\"param-value\" id=\"" + id + "Val\">" + display_text(s) + "</span>";
        if (*s.unit) out += "<span class=\"param-unit\">" + escape_html(s.unit) + "</span>";
        out += "</label>\n";
        out += "                <input type=\"range\" id=\"" + id + "\" min=\"" + number_text(s.min) +
               "\" max=\"" + number_text(s.max) + "\" step=\"" + number_text(s.step) +
               "\" value=\"" + number_text(s.default_value) + "\">\n";
        if (keyable(s)) out += key_toggle(s);
        // The loop length is set to the clip (or the range rendered) at once.
        if (std::string(s.name) == "loop_frames")
            out += "                <button type=\"button\" class=\"secondary loop-btn\" "
                   "id=\"loopBtn\" disabled title=\"Loop over the whole clip, so that its last "
                   "frame leads into its first\">Loop</button>\n";
    } else {
        out += "</label>\n";
        out += "                <select id=\"" + id + "\">\n";
        for (const auto& choice : s.choices)
            out += "                    <option value=\"" + escape_html(choice.value) + "\">" +
                   escape_html(choice.label) + "</option>\n";
        out += "                </select>\n";
        out += key_toggle(s);
    }
    out += "                <div class=\"param-desc\">" + escape_html(s.help) + "</div>\n";
    out += "            </div>\n";
    return out;
}

// Writes a block for each panel on the asked side, in the order of setting_panels(). A panel
// without settings still gets its heading.
std::string column(bool right) {
    std::string out;
    for (const qm::SettingPanel* panel : qm::setting_panels()) {
        if (panel->right_column != right) continue;
        // A blank line separates blocks; the first gets none before it.
        if (!out.empty()) out += "\n";
        out += "        <div class=\"params\">\n";
        out += "            <h3>" + escape_html(panel->heading) + "</h3>\n";
        // Panels are matched by address, so a setting must point at the very object that
        // setting_panels() lists. Otherwise it gets no row here, yet controls_module() still lists
        // it.
        for (const Setting& s : qm::settings())
            if (s.panel == panel) out += row(s);
        out += "        </div>\n";
    }
    return out;
}

const char* kind_name(SettingType type) {
    switch (type) {
        case SettingType::integer: return "integer";
        case SettingType::real: return "real";
        case SettingType::choice: return "choice";
        case SettingType::boolean: return "boolean";
    }
    return "";
}

std::string controls_module() {
    std::string out =
        "// Generated from the settings table at build time.\n"
        "//\n"
        "// The effect settings in the order every request carries them: request\n"
        "// name, control id, how the control's value display is written ('text'\n"
        "// for the value unchanged, else the number of digits after the point;\n"
        "// null for a control without one), the kind of value, and whether it\n"
        "// takes keys.\n"
        "export const PARAM_CONTROLS = [\n";
    for (const Setting& s : qm::settings()) {
        std::string format;
        if (s.type == SettingType::choice || s.type == SettingType::boolean) format = "null";
        else if (s.display_digits < 0) format = "'text'";
        else format = std::to_string(s.display_digits);
        out += "    ['" + std::string(s.name) + "', '" + s.control_id + "', " + format + ", '" +
               kind_name(s.type) + "', " + (keyable(s) ? "true" : "false") + "],\n";
    }
    out += "];\n";
    return out;
}

std::string option(const std::string& indent, const std::string& value, const std::string& label) {
    return indent + "<option value=\"" + escape_html(value) + "\">" + escape_html(label) + "</option>\n";
}

// The formats in table order, the image sequences after the single files;
// then the targets, under their own heading.
std::string format_options(const std::string& indent) {
    std::string out;
    for (bool sequences : {false, true})
        for (const qm::OutputFormat& format : qm::output_formats())
            if (format.image_sequence == sequences) out += option(indent, format.name, format.description);
    out += indent + "<optgroup label=\"Stickers\">\n";
    for (const qm::ExportTarget& target : qm::export_targets())
        out += option(indent + "    ", target.name, target.label);
    out += indent + "</optgroup>\n";
    return out;
}

// "high" as "High".
std::string quality_options(const std::string& indent) {
    std::string out;
    for (std::optional<qm::Quality> q = qm::Quality::high; q; q = qm::lower_quality(*q)) {
        std::string label(qm::quality_name(*q));
        label[0] = static_cast<char>(label[0] - 'a' + 'A');
        out += option(indent, std::string(qm::quality_name(*q)), label);
    }
    return out;
}

// "Source", then the offered numbers from the largest, each with its unit.
std::string number_options(const std::string& indent, std::span<const int> offered, const char* unit) {
    std::vector<int> numbers(offered.begin(), offered.end());
    std::ranges::sort(numbers, std::greater<>());
    std::string out = option(indent, "source", "Source");
    for (int n : numbers) out += option(indent, std::to_string(n), std::to_string(n) + " " + unit);
    return out;
}

// The export lists' options for a marker line, or nothing when the line is
// no such marker.
std::optional<std::string> export_options(const std::string& marker, const std::string& indent) {
    if (marker == "<!-- export: formats -->") return format_options(indent);
    if (marker == "<!-- export: qualities -->") return quality_options(indent);
    if (marker == "<!-- export: sizes -->") return number_options(indent, qm::offered_long_sides(), "px");
    if (marker == "<!-- export: frame rates -->") return number_options(indent, qm::offered_frame_rates(), "fps");
    return std::nullopt;
}

std::string export_module() {
    std::string out =
        "// Generated from the export tables at build time.\n"
        "//\n"
        "// The targets offered under Output: the format each makes, its long\n"
        "// side (exactly), its highest rate (0: the source's) and its longest\n"
        "// duration in seconds from the start of the range (0: no limit).\n"
        "export const EXPORT_TARGETS = {\n";
    for (const qm::ExportTarget& t : qm::export_targets())
        out += "    " + std::string(t.name) + ": { format: '" + t.format + "', longSide: " +
               std::to_string(t.long_side) + ", maxFps: " + std::to_string(t.max_fps) +
               ", maxSeconds: " + qm::shortest_number_text(t.max_seconds) + " },\n";
    out += "};\n\n// The formats whose pixels need an even width and height.\nexport const EVEN_FORMATS = [";
    bool first = true;
    for (const qm::OutputFormat& format : qm::output_formats()) {
        if (!qm::needs_even_size(format)) continue;
        out += std::string(first ? "" : ", ") + "'" + format.name + "'";
        first = false;
    }
    out += "];\n";
    return out;
}

bool write_file(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // Flushing before the test brings out an error that would otherwise surface only in the
    // destructor, unnoticed. A file that could not be opened fails here too.
    if (out.flush()) return true;
    std::cerr << "cannot write " << path << std::endl;
    return false;
}

std::string trimmed(const std::string& line) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // The template is read in binary, so a line ended by CRLF still carries its \r, which is cut
    // here. For a line of just "\r" the last position is npos, the length wraps round to 0 and the
    // result is empty.
    return line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: qm_page_gen TEMPLATE OUTPUT CONTROLS_MODULE EXPORT_MODULE" << std::endl;
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[1] << std::endl;
        return 1;
    }
    std::string page, line;
    int markers = 0, export_markers = 0;
    while (std::getline(in, line)) {
        const std::string marker = trimmed(line);
        const std::string indent = line.substr(0, line.find_first_not_of(" \t"));
        if (const auto options = export_options(marker, indent)) {
            page += *options;
            ++export_markers;
        } else if (marker == "<!-- settings: left column -->") {
            page += column(false);
            ++markers;
        } else if (marker == "<!-- settings: right column -->") {
            page += column(true);
            ++markers;
        } else {
            page += line + "\n";
        }
    }
    if (markers != 2 || export_markers != 4) {
        std::cerr << argv[1] << ": expected the two settings markers and the four export markers, found "
                  << markers << " and " << export_markers << std::endl;
        return 1;
    }
    return write_file(argv[2], page) && write_file(argv[3], controls_module()) &&
                   write_file(argv[4], export_module())
               ? 0
               : 1;
}
