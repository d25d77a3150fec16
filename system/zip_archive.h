// Unpacking a received zip archive without trusting it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>

namespace qm {

// An archive refused, with a message naming the problem.
struct ZipRefused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint64_t MAX_ZIP_ENTRIES = 100'000;

// Unpacks the archive's files into `folder` (created), keeping their
// folders. Refused before anything is written: an archive that cannot be
// read as a zip, one of more than `max_entries` entries or whose entries
// claim more than `max_bytes` unpacked, an entry whose name is absolute or
// holds "..", one that is a link or any other non-file, and an encrypted
// one. While unpacking, an entry that gives more bytes than it claims is
// refused too (the files written so far stay for the caller to remove).
// Writes the files of `folder` (not its subfolders) into a new archive,
// stored uncompressed (for files compressed already, such as PNG), under
// their names, in name order. Throws std::runtime_error on failure.
void zip_folder(const std::filesystem::path& folder, const std::filesystem::path& archive);

void unpack_zip(const std::filesystem::path& archive, const std::filesystem::path& folder,
                std::uint64_t max_bytes, std::uint64_t max_entries = MAX_ZIP_ENTRIES);

}  // namespace qm
