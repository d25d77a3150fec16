/*
 * Opens a media container with libavformat, settles on one video stream and answers questions
 * about it from the container's headers and index, or hands out its compressed packets. next() and
 * seek_back() share one read position, so a seek decides which packet comes next.
 * read_frame_times() gathers packet times through the same class, and FrameTimes then tells
 * whether those times are regular enough to name frames by number.
 */
#include "video/video_packets.h"

#include <algorithm>
#include <cmath>

namespace qm {

std::optional<VideoPackets> VideoPackets::open(const std::string& path) {
    return open(MediaSource::file(path));
}

std::optional<VideoPackets> VideoPackets::open(const MediaSource& source) {
    AVFormatContext* raw = source.open();
    if (!raw) return std::nullopt;
    VideoPackets packets;
    // Owned from here on, so each early return below closes the input.
    packets.input_.reset(raw);
    // A raw stream tells its streams only once a few packets are read.
    if (avformat_find_stream_info(raw, nullptr) < 0) return std::nullopt;
    for (unsigned i = 0; i < raw->nb_streams; ++i) {
        const AVStream* stream = raw->streams[i];
        // Cover art is stored as a video stream too and could otherwise be chosen in place of the
        // real one.
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            packets.video_ = static_cast<int>(i);
            break;
        }
    }
    if (packets.video_ < 0) return std::nullopt;
    for (unsigned i = 0; i < raw->nb_streams; ++i)
        if (static_cast<int>(i) != packets.video_) raw->streams[i]->discard = AVDISCARD_ALL;
    packets.packet_.reset(av_packet_alloc());
    if (!packets.packet_) return std::nullopt;
    return packets;
}

double VideoPackets::average_rate() const {
    const AVRational rate = input_->streams[video_]->avg_frame_rate;
    // An unknown rate comes as 0/0 or 0/1, which must not reach the division. 30000/1001 gives
    // about 29.97.
    return rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
}

double VideoPackets::stated_seconds() const {
    // The container counts in microseconds: 12,500,000 is 12.5 s. The stream counts in its own
    // time base: 1,152,000 at 1/90000 is 12.8 s. An unset duration is negative and fails both
    // tests.
    if (input_->duration > 0) return static_cast<double>(input_->duration) / AV_TIME_BASE;
    const AVStream* stream = input_->streams[video_];
    if (stream->duration > 0) return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    return 0.0;
}

bool VideoPackets::only_video_stream() const {
    for (unsigned i = 0; i < input_->nb_streams; ++i)
        if (static_cast<int>(i) != video_ &&
            input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
            return false;
    return true;
}

// Tells only that a matrix is present; one that changes nothing counts as well.
bool VideoPackets::shown_transformed() const {
    return av_stream_get_side_data(input_->streams[video_], AV_PKT_DATA_DISPLAYMATRIX, nullptr) !=
           nullptr;
}

std::vector<int> VideoPackets::indexed_key_frames() const {
    AVStream* stream = input_->streams[video_];
    const int entries = avformat_index_get_entries_count(stream);
    AVRational rate = stream->avg_frame_rate;
    if (rate.num <= 0 || rate.den <= 0) rate = stream->r_frame_rate;
    // With fewer entries than frames the index is partial, and its key frames could be an
    // incomplete list.
    if (rate.num <= 0 || rate.den <= 0 || stream->nb_frames <= 0 || entries < stream->nb_frames)
        return {};
    // The first entry is the first frame; the others stand a whole number
    // of frame intervals after it.
    const AVIndexEntry* first = avformat_index_get_entry(stream, 0);
    if (!first) return {};
    // With a time base of 1/15360 at 30 frames a second, a frame lasts 512 units, so an entry
    // 128,000 units after the first is frame 250.
    const double frames_per_unit = av_q2d(stream->time_base) * av_q2d(rate);
    std::vector<int> keys;
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
        if (!entry || !(entry->flags & AVINDEX_KEYFRAME)) continue;
        const double frame =
            std::round(static_cast<double>(entry->timestamp - first->timestamp) * frames_per_unit);
        // Written as a negation so that NaN fails too; the upper bound keeps the cast within int.
        // One entry out of range voids the whole list, as the others rest on the same first time
        // and rate.
        if (!(frame >= 0 && frame < 1e9)) return {};
        keys.push_back(static_cast<int>(frame));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

const AVPacket* VideoPackets::next() {
    for (;;) {
        // The one packet is reused, so its previous data is released before each read, including
        // packets of other streams that are passed over.
        av_packet_unref(packet_.get());
        if (av_read_frame(input_.get(), packet_.get()) < 0) return nullptr;
        if (packet_->stream_index == video_) return packet_.get();
    }
}

bool VideoPackets::seek_back(long long pts) {
    return av_seek_frame(input_.get(), video_, pts, AVSEEK_FLAG_BACKWARD) >= 0;
}

bool FrameTimes::steady_through(long long index) const {
    if (index < 0 || static_cast<long long>(pts.size()) <= index) return false;
    if (index == 0) return true;
    // The first interval sets the step, and each time is checked against the start, so small
    // deviations cannot add up. Times 0, 512, 1024, 2048 are steady through 2 but not 3, where
    // 1536 is due.
    const long long step = pts[1] - pts[0];
    // The times are sorted, so this means two equal ones, which could not tell their frames apart.
    if (step <= 0) return false;
    for (long long i = 0; i <= index; ++i)
        if (pts[i] != pts[0] + i * step) return false;
    return true;
}

std::optional<FrameTimes> read_frame_times(const std::string& path, long long count,
                                           std::stop_token stop) {
    std::optional<VideoPackets> packets = VideoPackets::open(path);
    if (!packets) return std::nullopt;
    FrameTimes times;
    times.time_base = packets->time_base();
    if (times.time_base.num <= 0 || times.time_base.den <= 0) return std::nullopt;
    while (static_cast<long long>(times.pts.size()) < count) {
        const AVPacket* packet = packets->next();
        // A short file and a read error both end the list here, so callers must check how many
        // times they got.
        if (!packet) break;
        if (packet->pts == AV_NOPTS_VALUE || stop.stop_requested()) return std::nullopt;
        times.pts.push_back(packet->pts);
    }
    // Packets come in decoding order, where reordered frames give times such as 0, 1536, 512,
    // 1024.
    std::sort(times.pts.begin(), times.pts.end());
    return times;
}

}  // namespace qm
