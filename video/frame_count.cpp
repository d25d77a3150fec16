/*
 * Counts by draining a packet reader, so time grows with clip length; an opened but packetless
 * stream gives 0.
 */
#include "video/frame_count.h"

#include "video/video_packets.h"

namespace qm {

std::optional<long long> count_video_packets(const std::string& path) {
    std::optional<VideoPackets> packets = VideoPackets::open(path);
    if (!packets) return std::nullopt;
    long long count = 0;
    while (packets->next()) ++count;
    return count;
}

}  // namespace qm
