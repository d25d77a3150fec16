/*
 * Unpacks a received zip into a folder under limits, and packs a folder's files into a new zip,
 * both through libzip. Unpacking runs in two passes: the first checks names, types, encryption and
 * claimed sizes and gathers a list of entries, the second writes from that list alone. A fault
 * found in the archive is thrown as ZipRefused and a failed write as another exception. ZipRefused
 * derives from std::runtime_error, so a caller that tells them apart must catch it first.
 */
#include "system/zip_archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zip.h>

namespace qm {
namespace {

namespace fs = std::filesystem;

struct CloseArchive {
    // Discarding closes the archive without writing anything back, which suits one opened only for
    // reading.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct CloseEntry {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct CloseFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The entry's name as a path inside the folder, or a refusal.
fs::path inner_path(std::string_view name) {
    if (name.empty()) throw ZipRefused("The zip holds an entry without a name");
    // Backslashes and colons are refused anywhere in the name, since some systems read them as
    // separators or drive letters.
    if (name.front() == '/' || name.front() == '\\' || name.find(':') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        throw ZipRefused("The zip holds an entry outside its folder: " + std::string(name));
    fs::path inner;
    std::size_t start = 0;
    // Splits at each slash and drops empty and "." parts, so "a//./b" becomes a/b. A ".." is
    // refused even where the path would stay inside, as in "a/..". The result is empty for a name
    // such as "./", which the caller must handle.
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part == "..")
            throw ZipRefused("The zip holds an entry outside its folder: " + std::string(name));
        if (!part.empty() && part != ".") inner /= std::string(part);
        start = end + 1;
    }
    return inner;
}

struct Entry {
    zip_uint64_t index;
    fs::path inner;
    zip_uint64_t size;
    bool folder;
};

}  // namespace

void unpack_zip(const fs::path& archive, const fs::path& folder, std::uint64_t max_bytes,
                std::uint64_t max_entries) {
    int error = 0;
    std::unique_ptr<zip_t, CloseArchive> zip(zip_open(archive.c_str(), ZIP_RDONLY, &error));
    if (!zip) throw ZipRefused("The file is not a zip archive that can be read");
    const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
    if (count < 0) throw ZipRefused("The file is not a zip archive that can be read");
    // The cast is sound only after the test for a negative count.
    if (static_cast<std::uint64_t>(count) > max_entries)
        throw ZipRefused("The zip holds more than " + std::to_string(max_entries) + " entries");

    // Every entry is looked at before anything is written.
    std::vector<Entry> entries;
    std::uint64_t claimed = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // libzip flags which fields it could fill in; without a name or a size the checks below
        // would have nothing to work on.
        if (zip_stat_index(zip.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
            !(stat.valid & ZIP_STAT_SIZE))
            throw ZipRefused("The zip archive is damaged");
        const std::string_view name(stat.name);
        if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
            throw ZipRefused("The zip holds an encrypted entry: " + std::string(name));
        const bool is_folder = !name.empty() && name.back() == '/';
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(zip.get(), i, 0, &system, &attributes) == 0 &&
            system == ZIP_OPSYS_UNIX) {
            // Archives made on Unix keep the file mode in the upper 16 bits: 0xA1FF0000 gives
            // 0120777, a symbolic link, which is refused. A type of 0 means none was recorded and
            // passes. A directory type passes only when the name ends in a slash.
            const mode_t mode = static_cast<mode_t>(attributes >> 16);
            const mode_t type = mode & S_IFMT;
            if (type != 0 && type != S_IFREG && !(type == S_IFDIR && is_folder))
                throw ZipRefused("The zip holds a link or special file: " + std::string(name));
        }
        Entry entry{i, inner_path(name), stat.size, is_folder};
        if (!entry.folder) {
            if (entry.inner.empty()) throw ZipRefused("The zip holds an entry without a name");
            claimed += stat.size;
            // The size is tested by itself as well because the sum can wrap: 10 claimed plus an
            // entry of 2^64 - 5 would come to 5.
            if (stat.size > max_bytes || claimed > max_bytes)
                throw ZipRefused("The zip's contents exceed the upload limit of " +
                                 std::to_string(max_bytes >> 20) + " MB");
        }
        entries.push_back(std::move(entry));
    }

    fs::create_directories(folder);
    std::vector<char> buffer(1 << 16);
    for (const Entry& entry : entries) {
        const fs::path target = folder / entry.inner;
        if (entry.folder) {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(target.parent_path());
        // Declared after zip, so the entry is closed before its archive on every way out,
        // exceptions included.
        std::unique_ptr<zip_file_t, CloseEntry> in(zip_fopen_index(zip.get(), entry.index, 0));
        if (!in) throw ZipRefused("Cannot unpack " + entry.inner.string());
        // A new file only: two entries of one name are refused.
        std::unique_ptr<std::FILE, CloseFile> out(std::fopen(target.c_str(), "wbx"));
        if (!out) throw ZipRefused("Cannot unpack " + entry.inner.string() + " (two entries of that name?)");
        std::uint64_t written = 0;
        for (;;) {
            const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
            if (n < 0) throw ZipRefused("The zip archive is damaged: " + entry.inner.string());
            if (n == 0) break;
            written += static_cast<std::uint64_t>(n);
            // Tested before the write, so no file outgrows its claim and the files together stay
            // within max_bytes. An entry claiming 100,000 bytes that gives 65,536 and then 40,000
            // is refused at 105,536, with the second piece unwritten.
            if (written > entry.size) throw ZipRefused("The zip archive is damaged: " + entry.inner.string());
            if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), out.get()) !=
                static_cast<std::size_t>(n))
                throw std::runtime_error("cannot write " + target.string());
        }
        // Closing flushes what is still buffered, so a full disk may show only here. The pointer
        // is released first, or its deleter would close the file a second time.
        if (std::fclose(out.release()) != 0) throw std::runtime_error("cannot write " + target.string());
    }
}

void zip_folder(const fs::path& folder, const fs::path& archive) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) files.push_back(entry.path());
    // Directory iteration has no set order; sorting gives the same entry order for the same files.
    std::sort(files.begin(), files.end());
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) throw std::runtime_error("cannot create " + archive.string());
    for (const fs::path& file : files) {
        // The source only notes the path, from offset 0 to the end of the file; the content is
        // read in zip_close, so the files must stay in place until then.
        zip_source_t* source = zip_source_file(zip, file.c_str(), 0, -1);
        const zip_int64_t index =
            source ? zip_file_add(zip, file.filename().c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0 || zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
            // Once added, the source belongs to the archive, so it is freed here only when the
            // adding failed.
            if (source && index < 0) zip_source_free(source);
            zip_discard(zip);
            throw std::runtime_error("cannot add " + file.string() + " to " + archive.string());
        }
    }
    if (zip_close(zip) != 0) {
        // A failed close leaves the archive open. The message is copied before the discard, which
        // frees the text it points to.
        const std::string why = zip_strerror(zip);
        zip_discard(zip);
        throw std::runtime_error("cannot write " + archive.string() + ": " + why);
    }
}

}  // namespace qm
