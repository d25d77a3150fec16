// What a clip's first audio track is like, for encoding it straight from the
// clip beside the frames.
#pragma once

#include <optional>
#include <string>

namespace qm {

struct AudioTrack {
    // Where the track ends, in seconds from the clip's start, where the
    // container tells.
    std::optional<double> end;
};

// The clip's first audio track (the one ffmpeg's "-map 0:a:0" takes) where
// it decodes: FFmpeg has a decoder for it, its first packet gives samples,
// and their channels are as many as the AAC encoder takes (1 to 6, or 8).
// None where the clip has no audio track, or one that fails any of these.
std::optional<AudioTrack> decodable_audio(const std::string& path);

}  // namespace qm
