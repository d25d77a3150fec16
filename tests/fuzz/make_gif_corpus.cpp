// Writes the fuzzer's seed GIFs into the folder given as argument: tiny
// files that between them reach every branch of the decoder.
#include <filesystem>
#include <iostream>

#include "tests/video/gif_writer.h"

using namespace qm::test;

// Builds six GIF descriptions in memory and hands each to write_gif, which stores it under a fixed
// name in the target folder. The folder is created first, and a wrong argument count ends the
// program with code 2 before anything is written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qm_gif_corpus <folder>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    write_gif(dir / "flat.gif", flat_gif(4, 4, {10, 10, 20}));

    GifSpec disposal;
    disposal.width = 6, disposal.height = 6;
    disposal.global_palette = {{10, 20, 30}, {200, 0, 0}, {0, 200, 0}, {255, 255, 255}};
    GifFrameSpec keep;
    keep.left = 1, keep.top = 1, keep.width = 4, keep.height = 4, keep.fill = 1, keep.delay_cs = 5, keep.disposal = 1;
    GifFrameSpec background;
    background.left = 2, background.top = 2, background.width = 2, background.height = 2;
    background.pixels = {2, 3, 3, 2};
    // Index 3 is transparent, so the 2 by 2 patch paints one diagonal and leaves the other showing
    // the frame below.
    background.transparent = 3, background.disposal = 2, background.delay_cs = 0;
    GifFrameSpec previous;
    // 4 + 3 = 7 exceeds the screen size of 6, so this frame sticks out on the right and at the
    // bottom.
    previous.left = 4, previous.top = 4, previous.width = 3, previous.height = 3, previous.fill = 2, previous.disposal = 3;
    GifFrameSpec local;
    local.width = 2, local.height = 1, local.fill = 1, local.local_palette = {{1, 2, 3}, {4, 5, 6}};
    // Order matters: a disposal shows its effect in the frame that follows, so the local frame
    // comes last.
    disposal.frames = {keep, background, previous, local};
    write_gif(dir / "disposal.gif", disposal);

    GifSpec interlaced;
    interlaced.width = 3, interlaced.height = 10;
    interlaced.global_palette = distinct_colours(4);
    GifFrameSpec rows;
    rows.interlaced = true;
    // With width 3, i / 3 is the row, so neighbouring rows differ in colour. Ten rows give each of
    // the four interlace passes something to draw.
    for (int i = 0; i < 30; ++i) rows.pixels.push_back(static_cast<std::uint8_t>((i / 3) % 4));
    interlaced.frames = {rows};
    write_gif(dir / "interlaced.gif", interlaced);

    GifSpec short_palette;
    short_palette.width = 4, short_palette.height = 1;
    GifFrameSpec indices;
    indices.pixels = {0, 1, 2, 3};
    indices.local_palette = distinct_colours(4);
    indices.cut_local_palette = 2;
    short_palette.frames = {indices};
    write_gif(dir / "short-palette.gif", short_palette);

    GifSpec grown;
    grown.width = 1, grown.height = 1;
    grown.global_palette = {{0, 0, 0}, {255, 0, 0}};
    GifFrameSpec big;
    // Starting at column 1, the frame lies wholly outside the 1 by 1 screen.
    big.left = 1, big.width = 3, big.height = 2, big.fill = 1;
    grown.frames = {big};
    write_gif(dir / "grown-screen.gif", grown);

    GifSpec empty;
    empty.width = 2, empty.height = 2;
    empty.global_palette = {{0, 0, 0}, {255, 255, 255}};
    write_gif(dir / "no-frames.gif", empty);
    return 0;
}
