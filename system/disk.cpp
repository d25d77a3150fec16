/*
 * Classifies out-of-space errors, measures the room left and reads or sets file times, turning
 * errno values, error text and stat results into simple answers. The fullness check builds on the
 * free-space query, and the time functions share two converters between timespec and FileTime.
 */
#include "system/disk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace qm {
namespace fs = std::filesystem;

namespace {

FileTime time_of(const struct timespec& t) {
    return FileTime(std::chrono::duration_cast<FileTime::duration>(
        std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

struct timespec timespec_of(FileTime t) {
    const auto since = t.time_since_epoch();
    // Rounding down keeps tv_nsec between 0 and 999999999 even before 1970: -0.25 s becomes -1 s
    // plus 750000000 ns. Plain truncation would give negative nanoseconds, which utimensat
    // rejects.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    struct timespec out {};
    out.tv_sec = static_cast<time_t>(seconds.count());
    out.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    return out;
}

}  // namespace

bool is_no_space_error(int error_number) {
    return error_number == ENOSPC
#ifdef EDQUOT
           || error_number == EDQUOT
#endif
        ;
}

bool is_no_space_error(const std::error_code& error) {
    if (!error) return false;
    // Only in these two categories is the value an errno; another category could use the same
    // number for something else, so it is compared by meaning instead.
    if (error.category() == std::generic_category() || error.category() == std::system_category())
        return is_no_space_error(error.value());
    return error == std::errc::no_space_on_device;
}

bool reports_no_space(std::string_view text) {
    // Copied once, because a later strerror call may overwrite the buffer it returns.
    static const std::string no_space = std::strerror(ENOSPC);
    if (text.find(no_space) != std::string_view::npos) return true;
#ifdef EDQUOT
    static const std::string over_quota = std::strerror(EDQUOT);
    if (text.find(over_quota) != std::string_view::npos) return true;
#endif
    return false;
}

std::optional<std::uintmax_t> available_space(const fs::path& folder) {
    std::error_code ec;
    const fs::space_info info = fs::space(folder, ec);
    // The library reports an unknown amount as the largest value, which would otherwise pass for
    // endless room.
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return info.available;
}

bool nearly_full(const fs::path& folder) {
    const std::optional<std::uintmax_t> left = available_space(folder);
    // Unknown room counts as not full; 65535 bytes left is nearly full, 65536 is not.
    return left && *left < NEARLY_FULL_BYTES;
}

NoSpaceError::NoSpaceError(const fs::path& folder)
    : std::runtime_error("Not enough disk space: " + folder.string()), folder_(folder) {}

std::optional<FileTime> last_used_time(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return std::max(time_of(info.st_atim), time_of(info.st_mtim));
}

bool mark_used(const fs::path& path) {
    // The first entry is the access time, the second the modification time; with these markers in
    // tv_nsec the seconds are ignored.
    const struct timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool set_file_times(const fs::path& path, FileTime access, FileTime modification) {
    const struct timespec times[2] = {timespec_of(access), timespec_of(modification)};
    return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace qm
