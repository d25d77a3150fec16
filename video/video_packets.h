// The packets of a clip's video stream, read with libavformat without
// decoding them.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "video/av_pointers.h"
#include "video/media_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace qm {

class VideoPackets {
public:
    // Opens the file and finds its first video stream (attached pictures
    // aside); the demuxer skips every other stream. Nothing when the file
    // cannot be read as a media container or holds no video stream.
    static std::optional<VideoPackets> open(const std::string& path);
    static std::optional<VideoPackets> open(const MediaSource& source);

    AVRational time_base() const { return input_->streams[video_]->time_base; }

    // The video stream's parameters as the container and its first decoded
    // frames tell them: codec, pixel format, colour description.
    const AVCodecParameters& parameters() const { return *input_->streams[video_]->codecpar; }
    // The video stream's own tags (Matroska's alpha_mode among them).
    const AVDictionary* metadata() const { return input_->streams[video_]->metadata; }
    // The video stream's average rate as the container states it (0 where it
    // does not), and its number of frames where the container states one
    // (else 0).
    double average_rate() const;
    long long stated_frames() const { return input_->streams[video_]->nb_frames; }
    // The clip's length in seconds as the container states it, else as the
    // video stream does; 0 or less where neither does.
    double stated_seconds() const;
    // Whether this is the container's only video stream (no other track and
    // no cover picture).
    bool only_video_stream() const;
    // Whether the container asks for the pictures to be shown turned or
    // mirrored (a display matrix).
    bool shown_transformed() const;

    // The frame numbers of the video stream's key frames, in order, where
    // the container indexes every frame of the stream when it is opened (MP4
    // and MOV do). Each number comes from the frame's time in the index at
    // the stream's rate, so it may be off by the few frames a decoder holds
    // back for reordering. Empty when the index holds fewer entries than the
    // stream has frames (Matroska lists its key frames only once it seeks)
    // or the rate is unknown.
    std::vector<int> indexed_key_frames() const;

    // The next packet of the video stream, valid until the next call; null
    // at the end of the file or when it cannot be read further.
    const AVPacket* next();

    // Moves to the last key frame at or before `pts`, a time in the video
    // stream's time base; false when the container cannot move there.
    bool seek_back(long long pts);

private:
    struct CloseInput {
        void operator()(AVFormatContext* context) const { close_media_input(context); }
    };
    std::unique_ptr<AVFormatContext, CloseInput> input_;
    AvPacketPtr packet_;
    int video_ = -1;
};

// The presentation times of a clip's first video packets, in presentation
// order. Where they step by one interval from the first, frame i of the
// clip (in decode-and-count order: the order in which reading from the
// start delivers frames) is the one at times[i], so a frame's time names
// its index.
struct FrameTimes {
    AVRational time_base{0, 1};
    std::vector<long long> pts;  // sorted, in time-base units

    // Whether the times step by one interval from the first through frame
    // `index` (which they hold).
    bool steady_through(long long index) const;
};

// The times of the first `count` packets of the clip's first video stream
// (fewer at its end), read without decoding. Nothing when the file cannot
// be read as a media container, holds no video stream, a packet has no
// time, or stop is requested.
std::optional<FrameTimes> read_frame_times(const std::string& path, long long count,
                                           std::stop_token stop = {});

}  // namespace qm
