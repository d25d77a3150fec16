// Where a clip is read from: a file by its path, or bytes in memory read
// through a custom libavformat input (for readers that are handed a clip's
// bytes rather than a file, and for fuzzing the readers).
#pragma once

#include <cstdint>
#include <span>
#include <string>

struct AVFormatContext;

namespace qm {

class MediaSource {
public:
    static MediaSource file(std::string path) { return MediaSource(std::move(path), {}); }
    // The bytes must outlive every input opened on them.
    static MediaSource memory(std::span<const std::uint8_t> bytes) { return MediaSource({}, bytes); }

    // Opens a demuxer on the source (avformat_open_input); null when the
    // source cannot be read as a media container. Close it with
    // close_media_input.
    AVFormatContext* open() const;

private:
    MediaSource(std::string path, std::span<const std::uint8_t> bytes)
        : path_(std::move(path)), bytes_(bytes) {}
    std::string path_;
    std::span<const std::uint8_t> bytes_;
    bool in_memory() const { return path_.empty(); }
};

// Closes a demuxer opened by MediaSource::open, with its input.
void close_media_input(AVFormatContext* context);

}  // namespace qm
