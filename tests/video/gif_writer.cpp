/*
 * Builds GIF files in memory from a plain description and optionally damages their local palettes
 * afterwards. giflib encodes the screen, then each frame's control extension, descriptor and rows,
 * and hands the bytes to a callback that appends them to one string. While encoding, the string's
 * length serves as the file offset, which is how the palettes to be cut are found again. The cuts
 * wait until the encoder is closed, since removing bytes earlier would shift the offsets still
 * being noted. Flat test animations are described by a helper that pairs each delay with its own
 * palette colour.
 */
#include "tests/video/gif_writer.h"

#include <gif_lib.h>

#include <fstream>
#include <stdexcept>

namespace qm::test {

namespace {

// giflib calls this for its output, with UserData being the string pointer given to EGifOpen.
// Returning the full length reports success; a smaller number would count as a write error.
int write_output(GifFileType* gif, const GifByteType* data, int length) {
    static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data),
                                                     static_cast<std::size_t>(length));
    return length;
}

// Owns a giflib colour map for one scope. GifMakeMapObject accepts only power-of-two sizes, so
// five colours become a table of eight; an empty list leaves map null, which giflib takes as no
// table.
struct ColorMap {
    ColorMapObject* map = nullptr;
    explicit ColorMap(const std::vector<Rgb>& colours) {
        if (colours.empty()) return;
        int size = 2;
        while (size < static_cast<int>(colours.size())) size *= 2;
        std::vector<GifColorType> padded(static_cast<std::size_t>(size), GifColorType{0, 0, 0});
        for (std::size_t i = 0; i < colours.size(); ++i)
            padded[i] = GifColorType{colours[i][0], colours[i][1], colours[i][2]};
        map = GifMakeMapObject(size, padded.data());
        if (!map) throw std::runtime_error("GifMakeMapObject failed");
    }
    ~ColorMap() {
        if (map) GifFreeMapObject(map);
    }
    // A copy would free the same map twice.
    ColorMap(const ColorMap&) = delete;
    ColorMap& operator=(const ColorMap&) = delete;
};

// Must run while gif is still open, because the reason is read from the handle. GifErrorString
// returns null for codes it does not know.
void check(int result, GifFileType* gif, const char* what) {
    if (result == GIF_ERROR) {
        const char* text = GifErrorString(gif->Error);
        throw std::runtime_error(std::string(what) + ": " + (text ? text : "unknown error"));
    }
}

std::vector<int> stored_row_order(int height, bool interlaced) {
    std::vector<int> rows;
    if (!interlaced) {
        for (int r = 0; r < height; ++r) rows.push_back(r);
        return rows;
    }
    // The four interlace passes. A height of 10 gives rows 0, 8, then 4, then 2, 6, then 1, 3, 5,
    // 7, 9, so each row appears once.
    const int starts[] = {0, 4, 2, 1};
    const int steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int r = starts[pass]; r < height; r += steps[pass]) rows.push_back(r);
    return rows;
}

}  // namespace

std::string encode_gif(const GifSpec& spec) {
    std::string out;
    int error = 0;
    GifFileType* gif = EGifOpen(&out, write_output, &error);
    if (!gif) throw std::runtime_error("EGifOpen failed");
    EGifSetGifVersion(gif, true);

    struct PaletteCut {
        std::size_t descriptor;  // offset of the image descriptor's 0x2C
        int entries;             // entries written
        int keep;
    };
    std::vector<PaletteCut> cuts;
    try {
        ColorMap global(spec.global_palette);
        check(EGifPutScreenDesc(gif, spec.width, spec.height, 8, spec.background, global.map), gif,
              "EGifPutScreenDesc");
        for (const GifFrameSpec& f : spec.frames) {
            const int w = f.width ? f.width : spec.width;
            const int h = f.height ? f.height : spec.height;
            // The optional is tested for presence, not value: a delay of 0 still writes the
            // extension, while std::nullopt alone does not.
            if (f.delay_cs || f.disposal || f.transparent >= 0) {
                GraphicsControlBlock gcb{};
                gcb.DisposalMode = f.disposal;
                gcb.UserInputFlag = false;
                gcb.DelayTime = f.delay_cs.value_or(0);
                gcb.TransparentColor = f.transparent >= 0 ? f.transparent : NO_TRANSPARENT_COLOR;
                GifByteType bytes[4];
                size_t length = EGifGCBToExtension(&gcb, bytes);
                check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), bytes), gif,
                      "EGifPutExtension");
            }
            ColorMap local(f.local_palette);
            if (f.cut_local_palette) {
                if (!local.map) throw std::logic_error("cut_local_palette needs a local palette");
                // Taken after the control extension and right before the descriptor is written, so
                // the current length is the offset of its first byte.
                cuts.push_back({out.size(), local.map->ColorCount, *f.cut_local_palette});
            }
            check(EGifPutImageDesc(gif, f.left, f.top, w, h, f.interlaced, local.map), gif, "EGifPutImageDesc");
            std::vector<GifPixelType> row(static_cast<std::size_t>(w));
            // The interlace flag only marks the image; the rows have to be handed over in stored
            // order. r still indexes pixels from top to bottom.
            for (int r : stored_row_order(h, f.interlaced)) {
                for (int x = 0; x < w; ++x)
                    row[static_cast<std::size_t>(x)] =
                        f.pixels.empty() ? f.fill : f.pixels.at(static_cast<std::size_t>(r * w + x));
                check(EGifPutLine(gif, row.data(), w), gif, "EGifPutLine");
            }
        }
    } catch (...) {
        EGifCloseFile(gif, nullptr);
        throw;
    }
    // Closing writes the trailer. It stands outside the try so that a failure here does not close
    // the handle a second time.
    if (EGifCloseFile(gif, &error) == GIF_ERROR) throw std::runtime_error("EGifCloseFile failed");

    // Palette cuts, last first so earlier offsets stay valid.
    for (auto it = cuts.rbegin(); it != cuts.rend(); ++it) {
        // The separator byte and four two-byte fields fill offsets 0 to 8, which puts the packed
        // flags at 9 and the colour table at 10.
        const std::size_t packed = it->descriptor + 9;
        const std::size_t table = it->descriptor + 10;
        if (static_cast<unsigned char>(out.at(it->descriptor)) != 0x2C)
            throw std::logic_error("image descriptor not where expected");
        int bits = 0;
        while ((2 << bits) < it->keep) ++bits;
        unsigned char flags = static_cast<unsigned char>(out[packed]);
        if (it->keep == 0) {
            flags = static_cast<unsigned char>(flags & ~0x87);
            out.erase(table, static_cast<std::size_t>(it->entries) * 3);
        } else {
            // The low three bits encode a table of 2 << bits entries. Cutting 8 entries to 4
            // stores 1 and erases the last 12 bytes of the table.
            flags = static_cast<unsigned char>((flags & ~0x07) | bits);
            out.erase(table + static_cast<std::size_t>(it->keep) * 3,
                      static_cast<std::size_t>(it->entries - it->keep) * 3);
        }
        out[packed] = static_cast<char>(flags);
    }
    return out;
}

void write_gif(const std::filesystem::path& path, const GifSpec& spec) {
    std::ofstream file(path, std::ios::binary);
    file << encode_gif(spec);
    // One check covers opening, writing and flushing, since a stream that failed earlier stays
    // failed.
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
}

std::vector<Rgb> distinct_colours(int n) {
    static constexpr std::uint8_t levels[] = {0, 64, 128, 192, 255};
    std::vector<Rgb> colours;
    // No colour repeats: g can be read from the second channel, then r from the first and b from
    // the third. That gives 5 × 5 × 5 = 125 colours, and a larger n throws.
    for (int r = 0; r < 5 && static_cast<int>(colours.size()) < n; ++r)
        for (int g = 0; g < 5 && static_cast<int>(colours.size()) < n; ++g)
            for (int b = 0; b < 5 && static_cast<int>(colours.size()) < n; ++b)
                colours.push_back({levels[(r + g) % 5], levels[g], levels[(b + 2 * r) % 5]});
    if (static_cast<int>(colours.size()) < n) throw std::invalid_argument("too many colours");
    return colours;
}

GifSpec flat_gif(int width, int height, const std::vector<std::optional<int>>& delays_cs) {
    // Keeps the frame number within the one-byte fill. distinct_colours sets the tighter bound by
    // throwing above 125.
    if (delays_cs.size() > 256) throw std::invalid_argument("at most 256 frames");
    GifSpec spec;
    spec.width = width;
    spec.height = height;
    spec.global_palette = distinct_colours(static_cast<int>(delays_cs.size()));
    for (std::size_t i = 0; i < delays_cs.size(); ++i) {
        GifFrameSpec frame;
        frame.fill = static_cast<std::uint8_t>(i);
        frame.delay_cs = delays_cs[i];
        spec.frames.push_back(frame);
    }
    return spec;
}

}  // namespace qm::test
