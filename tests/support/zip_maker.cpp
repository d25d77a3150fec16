/*
 * Builds zip archives through libzip from entries held in memory. Names go in unchecked, and a
 * Unix mode is stored with each entry so that it can pose as a symbolic link.
 */
#include "tests/support/zip_maker.h"

#include <sys/stat.h>

#include <stdexcept>

#include <zip.h>

#include "tests/support/process.h"

namespace qm::test {

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("cannot make " + path.string());
    for (const ZipEntry& entry : entries) {
        // The last argument 0 leaves the buffer with the caller; libzip reads it only in
        // zip_close(), so entries must stay unchanged until then.
        zip_source_t* source = zip_source_buffer(zip, entry.content.data(), entry.content.size(), 0);
        const zip_int64_t index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // Only a successful add hands the source over to the archive.
            zip_source_free(source);
            zip_discard(zip);
            throw std::runtime_error("cannot add " + entry.name);
        }
        const zip_uint32_t mode = (entry.link ? (S_IFLNK | 0777) : (S_IFREG | 0644));
        // The Unix mode sits in the upper 16 bits: a link's 0120777 is stored as 0xA1FF0000.
        zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         mode << 16);
    }
    if (zip_close(zip) != 0) {
        // A failed close leaves the archive open, so it still has to be discarded.
        zip_discard(zip);
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Subfolders are skipped, and inside is a plain prefix that needs its own trailing slash.
std::vector<ZipEntry> entries_of_folder(const std::filesystem::path& folder, const std::string& inside) {
    std::vector<ZipEntry> entries;
    for (const auto& file : std::filesystem::directory_iterator(folder))
        if (file.is_regular_file())
            entries.push_back({inside + file.path().filename().string(), read_file(file.path())});
    return entries;
}

}  // namespace qm::test
