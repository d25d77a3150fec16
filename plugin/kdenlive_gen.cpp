// Writes the Kdenlive effect description of the plugin (frei0r.quivermark)
// from the parameter list, at build time, so that Kdenlive shows every
// setting with its real range, step, default and label.
//
//   qm_kdenlive_gen OUTPUT.xml
//
// Kdenlive shows a frei0r double as the stored number x factor and stores
// what the user sets divided by factor (it has no offset for animated
// parameters). The plugin takes a number as the setting divided by its scale,
// so with factor = scale every slider shows, and sends, the setting itself
// over the setting's own range (min and max are shown values). Defaults are
// given as stored.
#include <fstream>
#include <iostream>
#include <string>

#include "plugin/parameters.h"

namespace {

using qm::plugin::Param;
using qm::plugin::ParamKind;

// Works in one pass over the characters, so the ampersands of the entities it adds are not escaped
// again: "a<b & c" becomes "a&lt;b &amp; c". Apostrophes can stay because attr puts its values in
// double quotes.
std::string escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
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

// The leading space lets calls be joined directly after the tag name or one another. The value is
// escaped here, so callers pass it raw; text placed in the body must be escaped by the caller.
std::string attr(const std::string& name, const std::string& value) {
    return " " + name + "=\"" + escape(value) + "\"";
}

std::string number(double value) { return qm::shortest_number_text(value); }

std::string parameter(const Param& param) {
    std::string head = "  <parameter";
    std::string body;
    if (param.kind == ParamKind::number) {
        const qm::Setting& s = *param.setting;
        head += attr("type", qm::takes_keys(s) ? "animated" : "constant") +
                attr("name", param.name) +
                attr("default", number(qm::plugin::host_number(s, s.default_value))) +
                attr("min", number(s.min)) + attr("max", number(s.max)) +
                attr("factor", number(qm::plugin::param_scale(s))) +
                attr("decimals", std::to_string(qm::plugin::step_decimals(s)));
        if (*s.unit) head += attr("suffix", s.unit);
        body = "    <name>" + escape(s.label) + "</name>\n    <comment>" + escape(s.help) +
               " (step " + number(s.step) + ")</comment>\n";
    } else if (param.kind == ParamKind::boolean) {
        const qm::Setting& s = *param.setting;
        head += attr("type", "bool") + attr("name", param.name) +
                attr("default", s.default_value != 0 ? "1" : "0");
        body = "    <name>" + escape(s.label) + "</name>\n    <comment>" + escape(s.help) +
               "</comment>\n";
    } else if (param.kind == ParamKind::choice) {
        const qm::Setting& s = *param.setting;
        std::string values, labels;
        for (const qm::SettingChoice& choice : s.choices) {
            values += std::string(values.empty() ? "" : ";") + choice.value;
            labels += std::string(labels.empty() ? "" : ",") + choice.label;
        }
        head += attr("type", "list") + attr("name", param.name) +
                attr("default", s.choices[static_cast<std::size_t>(s.default_value)].value) +
                attr("paramlist", values);
        body = "    <paramlistdisplay>" + escape(labels) + "</paramlistdisplay>\n    <name>" +
               escape(s.label) + "</name>\n    <comment>" + escape(s.help) + "</comment>\n";
    } else {
        head += attr("type", "list") + attr("name", param.name) +
                attr("default", qm::plugin::FRAME_RATE_AUTO) +
                attr("paramlist", "auto;23.976;24;25;29.97;30;50;59.94;60");
        body = "    <paramlistdisplay>Automatic,23.976,24,25,29.97,30,50,59.94,60"
               "</paramlistdisplay>\n    <name>Frame Rate</name>\n    <comment>" +
               escape(param.explanation) + "; set it to the project's rate when rendering "
               "with several threads</comment>\n";
    }
    return head + ">\n" + body + "  </parameter>\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qm_kdenlive_gen OUTPUT.xml\n";
        return 2;
    }
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE kpartgui>\n"
        "<effect LC_NUMERIC=\"C\" tag=\"frei0r.quivermark\" id=\"frei0r.quivermark\" "
        "type=\"video\">\n"
        "  <name>Line Boil (Quivermark)</name>\n"
        "  <description>Hand-drawn line boil: outlines shimmer from drawing to drawing, with "
        "optional colour fringes and animated noise</description>\n"
        "  <author>Quivermark</author>\n";
    // Every parameter but ca_offsets, which is for hosts that cannot give
    // the offsets' negative numbers; Kdenlive's sliders can.
    for (const Param& param : qm::plugin::params())
        if (param.kind != ParamKind::offsets) xml += parameter(param);
    xml += "</effect>\n";
    std::ofstream out(argv[1], std::ios::binary);
    out << xml;
    if (!out) {
        std::cerr << "cannot write " << argv[1] << "\n";
        return 1;
    }
    return 0;
}
