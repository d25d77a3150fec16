// Feeds arbitrary bytes, as a received zip, to the unpacking of image
// sequence uploads: it may refuse the archive, never crash, and never write
// outside the folder it was given, nor more than it allows.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "system/zip_archive.h"

namespace {
namespace fs = std::filesystem;

constexpr std::uint64_t kMaxBytes = 1 << 20;
constexpr std::uint64_t kMaxEntries = 64;

void require(bool condition) {
    if (!condition) std::abort();
}

// A folder of this process's own for the archive and what it unpacks to.
const fs::path& work_folder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "qm-zip-fuzz-XXXXXX").string();
        require(mkdtemp(pattern.data()) != nullptr);
        // Gone when the run ends normally (a crash leaves it for a look).
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(work_folder(), ignored);
        });
        return fs::path(pattern);
    }();
    return folder;
}

std::uintmax_t bytes_under(const fs::path& folder) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) total += it->file_size(ec);
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path& work = work_folder();
    const fs::path archive = work / "in.zip", folder = work / "out";
    {
        std::ofstream out(archive, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    bool refused_while_unpacking = false;
    try {
        qm::unpack_zip(archive, folder, kMaxBytes, kMaxEntries);
    } catch (const std::runtime_error&) {
        refused_while_unpacking = true;
    }
    // Nothing beside the archive and the folder.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(work, ec)) {
        const fs::path name = entry.path().filename();
        require(name == "in.zip" || name == "out");
    }
    // Within its allowance, or refused.
    require(refused_while_unpacking || bytes_under(folder) <= kMaxBytes);
    fs::remove_all(folder, ec);
    return 0;
}
