// Feeds arbitrary bytes, as a clip in memory, to the colour probe and what is
// made from its answer: the warning and the encoder options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "video/colour.h"
#include "video/media_source.h"
#include "video/output_formats.h"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const qm::SourceColour colour = qm::probe_colour(qm::MediaSource::memory(std::span(data, size)));
    require(colour.bit_depth >= 0 && colour.bit_depth <= 64);
    (void)qm::colour_warning(colour);
    for (const qm::OutputFormat& format : qm::output_formats()) {
        for (const std::string& arg : qm::colour_args(colour, format)) require(!arg.empty());
    }
    for (const std::string& arg : qm::intermediate_colour_args(colour)) require(!arg.empty());
    return 0;
}
