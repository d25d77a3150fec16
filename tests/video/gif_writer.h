// Test GIFs written with giflib's encoder: flat-coloured animations with
// chosen delays, partial frames with transparency and disposal, interlaced
// frames, local palettes, and a few deliberately broken files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {

using Rgb = std::array<std::uint8_t, 3>;

struct GifFrameSpec {
    int left = 0;
    int top = 0;
    int width = 0;   // 0: the screen's width
    int height = 0;  // 0: the screen's height
    // Palette indices, row by row (width × height); empty: every pixel is fill.
    std::vector<std::uint8_t> pixels;
    std::uint8_t fill = 0;
    // Graphics control extension: written when any of these is set.
    std::optional<int> delay_cs;
    int disposal = 0;      // 0 unspecified, 1 keep, 2 background, 3 previous
    int transparent = -1;  // palette index, -1 for none
    bool interlaced = false;
    std::vector<Rgb> local_palette;  // empty: use the global one
    // Breaks the file on purpose after encoding: shrinks the local palette
    // to this many entries (a power of two), or drops it when 0.
    std::optional<int> cut_local_palette;
};

struct GifSpec {
    int width = 64;
    int height = 48;
    std::vector<Rgb> global_palette;  // empty: no global palette
    int background = 0;
    std::vector<GifFrameSpec> frames;
};

// The file's bytes. Palettes are padded to a power of two with black.
std::string encode_gif(const GifSpec& spec);
void write_gif(const std::filesystem::path& path, const GifSpec& spec);

// Up to 125 colours far apart: any two differ by at least 63 in some channel.
std::vector<Rgb> distinct_colours(int n);

// A flat-coloured animation: frame i is filled with distinct_colours(n)[i]
// and states delays_cs[i] (std::nullopt: no control extension at all).
GifSpec flat_gif(int width, int height, const std::vector<std::optional<int>>& delays_cs);

}  // namespace qm::test
