/*
 * Opens a demuxer on a path or on bytes in memory, and closes either kind. For memory, open builds
 * an AVIOContext whose read and seek callbacks share a MemoryReader, which holds the bytes and the
 * current position. The custom-input flag set there tells close_media_input that it must free this
 * AVIOContext itself.
 */
#include "video/media_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

namespace qm {
namespace {

constexpr int BUFFER_SIZE = 4096;

struct MemoryReader {
    std::span<const std::uint8_t> bytes;
    std::int64_t at = 0;
};

int read_memory(void* opaque, std::uint8_t* buffer, int size) {
    auto* reader = static_cast<MemoryReader*>(opaque);
    const std::int64_t left = static_cast<std::int64_t>(reader->bytes.size()) - reader->at;
    if (left <= 0) return AVERROR_EOF;
    // Short reads are normal: 10000 bytes asked for in blocks of 4096 come as 4096, 4096 and 1808,
    // then end of file.
    const int count = static_cast<int>(std::min<std::int64_t>(left, size));
    std::memcpy(buffer, reader->bytes.data() + reader->at, static_cast<std::size_t>(count));
    reader->at += count;
    return count;
}

std::int64_t seek_memory(void* opaque, std::int64_t offset, int whence) {
    auto* reader = static_cast<MemoryReader*>(opaque);
    const auto size = static_cast<std::int64_t>(reader->bytes.size());
    // A query for the length, which leaves the position alone.
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = reader->at; break;
        case SEEK_END: base = size; break;
        default: return AVERROR(EINVAL);
    }
    // Offsets that would overflow or leave the bytes are refused.
    if ((offset > 0 && base > size - offset) || base + offset < 0 || base + offset > size)
        return AVERROR(EINVAL);
    // The position may equal size; the next read then reports end of file.
    reader->at = base + offset;
    return reader->at;
}

// Frees a custom input with its buffer and reader.
void free_memory_input(AVIOContext* io) {
    if (!io) return;
    delete static_cast<MemoryReader*>(io->opaque);
    // Freed through io, since libavformat may have replaced the buffer first given to it;
    // avio_context_free leaves the buffer alone.
    av_freep(&io->buffer);
    avio_context_free(&io);
}

}  // namespace

AVFormatContext* MediaSource::open() const {
    AVFormatContext* context = nullptr;
    if (!in_memory()) {
        if (avformat_open_input(&context, path_.c_str(), nullptr, nullptr) < 0) return nullptr;
        return context;
    }
    context = avformat_alloc_context();
    if (!context) return nullptr;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(BUFFER_SIZE));
    auto* reader = new MemoryReader{bytes_};
    AVIOContext* io = buffer ? avio_alloc_context(buffer, BUFFER_SIZE, 0, reader, read_memory, nullptr,
                                                  seek_memory)
                             : nullptr;
    if (!io) {
        av_free(buffer);
        delete reader;
        avformat_free_context(context);
        return nullptr;
    }
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    // On failure the demuxer frees the context, never a custom input.
    if (avformat_open_input(&context, nullptr, nullptr, nullptr) < 0) {
        free_memory_input(io);
        return nullptr;
    }
    return context;
}

void close_media_input(AVFormatContext* context) {
    if (!context) return;
    // Picked up before the close, which frees the context but leaves a custom pb; freed after it,
    // as the demuxer may use its input until then.
    AVIOContext* custom = (context->flags & AVFMT_FLAG_CUSTOM_IO) ? context->pb : nullptr;
    avformat_close_input(&context);
    free_memory_input(custom);
}

}  // namespace qm
