/*
 * Copies and replaces files through descriptors, so that names are claimed and contents swapped in
 * single steps. Both copy functions open the source first, obtain a destination in their own way
 * and then share one routine for content, permissions and times. Copy failures surface as
 * exceptions, with FileDescriptor closing what is open, while whole-file replacement manages a
 * bare descriptor and answers false. One numbering rule supplies the candidate names for both the
 * search and the exclusive copy.
 */
#include "system/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "system/ids.h"

namespace qm {
namespace fs = std::filesystem;

namespace {

// Reads errno on entry, so call it directly after the failing system call, before anything else
// can change the value.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Writes every byte, retrying short and interrupted writes; false on failure.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

FileDescriptor open_source(const fs::path& from, struct stat& info) {
    FileDescriptor in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_errno("cannot open " + from.string());
    // Taken from the open descriptor rather than the path, so the attributes belong to the very
    // file whose content is copied, even if the path is renamed meanwhile.
    if (::fstat(in.get(), &info) != 0) throw_errno("cannot read the attributes of " + from.string());
    return in;
}

// Streams the whole content in the kernel where it can, else through a
// buffer; never holds the file in memory.
void copy_contents(int in, int out, const fs::path& from, const fs::path& to) {
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            // Null offsets make the call advance both descriptors' own positions, which is what
            // lets the buffered path resume where this one stopped. Each call moves at most 1 GiB,
            // so a 2.5 GiB file needs at least three calls before the one that returns 0.
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return;
            if (errno == EINTR) continue;
            // These errors say that this pair of files or this kernel cannot use the call, not
            // that the data is bad, so plain reads and writes take over for the rest of the file.
            if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                errno == EPERM) {
                kernel_copy = false;  // carry on from the current offsets
                continue;
            }
            throw_errno("cannot copy " + from.string() + " to " + to.string());
        }
        char buffer[1 << 16];
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot read " + from.string());
        }
        if (!write_all(out, buffer, static_cast<std::size_t>(n))) throw_errno("cannot write " + to.string());
    }
}

// Content, then permission bits, then access and modification times.
void copy_into(int in, const struct stat& info, FileDescriptor& out, const fs::path& from,
               const fs::path& to) {
    copy_contents(in, out.get(), from, to);
    // The copy functions create new files with mode 0600, so others cannot read a new copy until
    // its content is complete. Setting the mode here also bypasses the umask.
    if (::fchmod(out.get(), info.st_mode & 07777) != 0)
        throw_errno("cannot set the permissions of " + to.string());
    // Set after the last write, since writing would move the modification time to the present.
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(out.get(), times) != 0) throw_errno("cannot set the times of " + to.string());
    out.close_checked("cannot write " + to.string());
}

fs::path numbered_candidate(const fs::path& directory, const std::string& filename, long long n) {
    // Number 1 stands for the plain name, so suffixes start at 2: "clip.tar.gz" with 3 gives
    // "clip.tar-3.gz".
    if (n < 2) return directory / filename;
    auto [base, extension] = split_extension(filename);
    return directory / (base + "-" + std::to_string(n) + extension);
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // On self-assignment, reset would close the descriptor and release would then hand back -1.
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Ownership passes to the caller, who must close the result; -1 means there was nothing to hand
// over.
int FileDescriptor::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void FileDescriptor::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void FileDescriptor::close_checked(const std::string& what) {
    // Given up before closing, so that when this throws the destructor does not close the same
    // number again, which might by then belong to another file.
    int fd = release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno(what);
}

std::pair<std::string, std::string> split_extension(const std::string& filename) {
    std::size_t dot = filename.rfind('.');
    if (dot == std::string::npos) return {filename, ""};
    // Compares the first character that is not a dot with the last dot. In "..mp4" these are at 2
    // and 1, so there is no extension; in "a.mp4" they are at 0 and 1, so it splits. A name made
    // only of dots finds npos, the largest value, and stays whole.
    if (filename.find_first_not_of('.') >= dot) return {filename, ""};
    return {filename.substr(0, dot), filename.substr(dot)};
}

bool has_extension(std::string_view name, std::string_view extension) {
    if (name.size() < extension.size()) return false;
    const std::string_view tail = name.substr(name.size() - extension.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char a = tail[i], b = extension[i];
        // Folded by hand so that the result does not depend on the locale; bytes outside A to Z
        // must match exactly.
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

// The result is only a name: nothing is created or reserved. Use copy_to_unique_path when the name
// must be claimed.
fs::path unique_path(const fs::path& directory, const std::string& filename) {
    for (long long n = 1;; ++n) {
        fs::path candidate = numbered_candidate(directory, filename, n);
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(candidate, ec))) {
            // A failed lookup also counts as not existing, so errors other than a missing entry
            // are thrown here instead of being returned as a free name.
            if (ec && ec != std::errc::no_such_file_or_directory)
                throw fs::filesystem_error("cannot look at", candidate, ec);
            return candidate;
        }
    }
}

void copy_with_metadata(const fs::path& from, const fs::path& to) {
    struct stat info {};
    FileDescriptor in = open_source(from, info);
    FileDescriptor out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (out.get() < 0) throw_errno("cannot create " + to.string());
    // Truncating the destination only once it is known not to be the source
    // (under another name or through a link): that would empty the source.
    struct stat target {};
    if (::fstat(out.get(), &target) != 0) throw_errno("cannot look at " + to.string());
    if (target.st_dev == info.st_dev && target.st_ino == info.st_ino)
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                "cannot copy " + from.string() + " onto itself");
    if (::ftruncate(out.get(), 0) != 0) throw_errno("cannot truncate " + to.string());
    copy_into(in.get(), info, out, from, to);
}

fs::path copy_to_unique_path(const fs::path& from, const fs::path& directory,
                             const std::string& filename) {
    struct stat info {};
    // Opened once, before any name is claimed, so an unreadable source leaves no empty file
    // behind. Retrying names reads nothing, so the copy still starts at the beginning.
    FileDescriptor in = open_source(from, info);
    for (long long n = 1;; ++n) {
        fs::path candidate = numbered_candidate(directory, filename, n);
        // Creating the file exclusively is what claims the name: a name that
        // another copy took in the meantime fails here and the next is tried.
        FileDescriptor out(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0) {
            // Only a taken name moves on to the next number; an error such as a missing directory
            // would recur for every candidate and loop without end.
            if (errno == EEXIST) continue;
            throw_errno("cannot create " + candidate.string());
        }
        copy_into(in.get(), info, out, from, candidate);
        return candidate;
    }
}

bool replace_file_contents(const fs::path& path, std::string_view text) {
    fs::path temporary = path;
    // Keeping the temporary in the same directory lets the rename stay within one file system, and
    // the random part keeps simultaneous writers apart.
    temporary += "." + new_uuid() + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // Synced before the rename, so that a crash cannot leave the final name pointing at content
    // that never reached the disk.
    bool written = write_all(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    // The close comes first in the expression so that it runs even when writing has already
    // failed.
    written = (::close(fd) == 0) && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace qm
