// File operations shared by the service and the desktop program: file-name
// rules, free names, exclusive creation, copies that keep permission bits and
// times, and whole-file replacement.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// An open file descriptor, closed with the object.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    int release();
    void reset();
    // Closes and throws std::system_error when the close reports a failure
    // (the last chance to see a write error).
    void close_checked(const std::string& what);

private:
    int fd_ = -1;
};

// Splits a file name into base and extension: the extension is the last "."
// and what follows, provided some character other than "." stands before it.
// ".mp4" and "..mp4" have no extension; "name." has the extension ".".
std::pair<std::string, std::string> split_extension(const std::string& filename);

// Whether name ends with extension (such as ".gif"), ignoring the case of
// ASCII letters.
bool has_extension(std::string_view name, std::string_view extension);

// A path in directory at which nothing exists yet (not even a dangling link):
// filename itself, else base-2.ext, base-3.ext, ...
std::filesystem::path unique_path(const std::filesystem::path& directory,
                                  const std::string& filename);

// Copies content, then permission bits and access and modification times,
// replacing an existing file. Throws std::system_error, also when `to` is
// `from` itself (under any name), which is left untouched.
void copy_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies into directory under the first free name of unique_path, choosing
// the name and creating the file in one exclusive step so that concurrent
// copies never share a name. Returns the path written. Throws
// std::system_error (a partial file may stay, as with any failed copy).
std::filesystem::path copy_to_unique_path(const std::filesystem::path& from,
                                          const std::filesystem::path& directory,
                                          const std::string& filename);

// Replaces the file with text: written beside it, synced, then renamed over
// it, so that a reader never sees half a file and a failed write leaves the
// old file in place. False on any failure.
bool replace_file_contents(const std::filesystem::path& path, std::string_view text);

}  // namespace qm
