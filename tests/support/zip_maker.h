// Zip archives made for the tests with libzip, entries as given (also
// names and kinds no honest archiver writes).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

struct ZipEntry {
    std::string name;
    std::string content;
    bool link = false;  // a symbolic link whose target is the content
};

void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// The entries of each file in a folder, named by their paths inside it.
std::vector<ZipEntry> entries_of_folder(const std::filesystem::path& folder,
                                        const std::string& inside = "");

}  // namespace qm::test
