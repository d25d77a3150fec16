// Feeds arbitrary text to the preset reader of quivermark-render, and the
// settings it takes to the frames they give: a preset may be refused, never
// crash the reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/options.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    qm::AnimatedParams params;
    const qm::OutputFormat* format = nullptr;
    qm::ExportRequest exported;
    cv::Vec3b background{0, 0, 0};
    const std::string problem =
        qm::cli::read_preset_text(text, "preset.json", {params, format, exported, background});
    if (!problem.empty()) return 0;
    // What was taken gives a record at any frame, at any picture height.
    for (long long frame : {0LL, 1LL, 999LL, 1000000LL})
        for (int height : {1, 1080, 4320}) (void)params.at(frame, height);
    (void)params.keyed();
    for (std::size_t i = 0; i < qm::settings().size(); ++i) require(!params.value_json(i).is_discarded());
    return 0;
}
