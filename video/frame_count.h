// Counting a clip's frames by reading its container, for clips whose
// container states no usable frame count (a raw H.264 stream has none).
#pragma once

#include <optional>
#include <string>

namespace qm {

// The number of packets of the file's first video stream, read one by one
// without decoding: for the video formats the service takes, one packet per
// frame. Nothing when the file cannot be opened as a media container or holds
// no video stream.
std::optional<long long> count_video_packets(const std::string& path);

}  // namespace qm
