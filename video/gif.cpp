#include "video/gif.h"

#include <stdexcept>

namespace qm {

DecodedGif decode_gif(const std::string&) { throw std::runtime_error("GIF input is not built yet"); }

GifConversion convert_gif_to_video(const std::string& gif_path, const std::string&, double) {
    decode_gif(gif_path);
    return {};
}

}  // namespace qm
