// The file system as the data folders meet it: the room left, writes refused
// for lack of room, and when a file was last used.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace qm {

// Whether an error number means that the file system, or the user's quota on
// it, has no room left for the write: ENOSPC or EDQUOT.
bool is_no_space_error(int error_number);
bool is_no_space_error(const std::error_code& error);

// Whether a program's error text tells of a write refused for lack of room:
// it holds the system's own description of ENOSPC or of EDQUOT (as ffmpeg
// prints them).
bool reports_no_space(std::string_view text);

// Bytes that a write by this user may still take in the folder's file
// system; nothing when that cannot be told. Per-user quotas are not seen.
std::optional<std::uintmax_t> available_space(const std::filesystem::path& folder);

// Below this much room a file system counts as full: a write that failed
// there failed for lack of room (a write takes what room there is before it
// fails, so a full file system is left with less than a block or two).
inline constexpr std::uintmax_t NEARLY_FULL_BYTES = 64 * 1024;

// Whether the folder's file system has less than NEARLY_FULL_BYTES left:
// how a write that failed without saying why (a library that hides its
// errors) is told to have run out of room.
bool nearly_full(const std::filesystem::path& folder);

// A write into the folder refused for lack of room (or quota). what() is
// "Not enough disk space: " followed by the folder.
class NoSpaceError : public std::runtime_error {
public:
    explicit NoSpaceError(const std::filesystem::path& folder);
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

using FileTime = std::chrono::system_clock::time_point;

// When the file was last used: the later of its access and modification
// times, of the directory entry itself (a link is not followed). Nothing
// when the entry cannot be looked at.
std::optional<FileTime> last_used_time(const std::filesystem::path& path);

// Records a use of the file now: its access time becomes the present; its
// modification time, on which readers key what they keep of the file, stays.
// The time is set explicitly, so it holds on file systems mounted without
// access times. False when the file cannot be touched.
bool mark_used(const std::filesystem::path& path);

// Sets both times of the file (a link is not followed). False on failure.
bool set_file_times(const std::filesystem::path& path, FileTime access, FileTime modification);

}  // namespace qm
