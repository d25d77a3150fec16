// Finished output delivery: GET /download, POST /save and POST /reveal.
#include "service/delivery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "desktop/platform.h"
#include "service/http.h"
#include "service/names.h"
#include "service/routes.h"
#include "service/state.h"

namespace qm {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// An open file descriptor, closed with the object.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes and reports a failed close (the last chance to see a write error).
    void close_checked(const std::string& what) {
        int fd = release();
        if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) throw_errno(what);
    }

private:
    int fd_ = -1;
};

Fd open_source(const fs::path& from, struct stat& info) {
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_errno("cannot open " + from.string());
    if (::fstat(in.get(), &info) != 0) throw_errno("cannot read the attributes of " + from.string());
    return in;
}

void write_all(int out, const char* data, std::size_t size, const fs::path& to) {
    while (size > 0) {
        ssize_t n = ::write(out, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write " + to.string());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Streams the whole content in the kernel where it can, else through a
// buffer; never holds the file in memory.
void copy_contents(int in, int out, const fs::path& from, const fs::path& to) {
    bool kernel_copy = true;
    for (;;) {
        if (kernel_copy) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return;
            if (errno == EINTR) continue;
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
        write_all(out, buffer, static_cast<std::size_t>(n), to);
    }
}

// Content, then permission bits, then access and modification times.
void copy_into(int in, const struct stat& info, Fd& out, const fs::path& from,
               const fs::path& to) {
    copy_contents(in, out.get(), from, to);
    if (::fchmod(out.get(), info.st_mode & 07777) != 0)
        throw_errno("cannot set the permissions of " + to.string());
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    if (::futimens(out.get(), times) != 0) throw_errno("cannot set the times of " + to.string());
    out.close_checked("cannot write " + to.string());
}

fs::path numbered_candidate(const fs::path& directory, const std::string& filename, long long n) {
    if (n < 2) return directory / filename;
    auto [base, extension] = split_extension(filename);
    return directory / (base + "-" + std::to_string(n) + extension);
}

}  // namespace

FinishedJob finished_job(const std::string& job_id) {
    FinishedJob result;
    std::optional<JobStatus> record = processing_status.get(job_id);
    if (!record) {
        result.message = "Job not found";
        return result;
    }
    if (record->status != "complete") {
        result.message = "Processing not complete";
        return result;
    }
    std::error_code ec;
    if (!record->output_path || record->output_path->empty() ||
        !fs::exists(*record->output_path, ec)) {
        result.message = "Output file is missing";
        return result;
    }
    result.output_path = *record->output_path;
    result.save_name = job_save_names.get(job_id).value_or("boiled.mp4");
    return result;
}

fs::path unique_path(const fs::path& directory, const std::string& filename) {
    for (long long n = 1;; ++n) {
        fs::path candidate = numbered_candidate(directory, filename, n);
        std::error_code ec;
        // A dangling symbolic link counts as an existing entry too.
        if (!fs::exists(fs::symlink_status(candidate, ec))) {
            if (ec && ec != std::errc::no_such_file_or_directory)
                throw fs::filesystem_error("cannot look at", candidate, ec);
            return candidate;
        }
    }
}

void copy_with_metadata(const fs::path& from, const fs::path& to) {
    struct stat info {};
    Fd in = open_source(from, info);
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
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
    Fd in = open_source(from, info);
    for (long long n = 1;; ++n) {
        fs::path candidate = numbered_candidate(directory, filename, n);
        // Creating the file exclusively is what claims the name: a name that
        // another save took in the meantime fails here and the next is tried.
        Fd out(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (out.get() < 0) {
            if (errno == EEXIST) continue;
            throw_errno("cannot create " + candidate.string());
        }
        copy_into(in.get(), info, out, from, candidate);
        return candidate;
    }
}

namespace {

bool safe_in_quoted_string(unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

bool rfc5987_attr_char(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '&': case '+': case '-': case '.':
        case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

}  // namespace

// attachment; filename="<ASCII stand-in>" and, for names beyond plain ASCII,
// filename*=UTF-8''<percent-encoded name> (RFC 6266), which browsers prefer.
std::string content_disposition(const std::string& name) {
    std::string fallback;
    bool plain = true;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x80) {
            plain = false;
            // One stand-in per character: skip the continuation bytes.
            while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80)
                ++i;
            fallback += '_';
        } else {
            if (!safe_in_quoted_string(c)) plain = false;
            fallback += safe_in_quoted_string(c) ? static_cast<char>(c) : '_';
        }
    }
    std::string header = "attachment; filename=\"" + fallback + "\"";
    if (!plain) {
        static const char hex[] = "0123456789ABCDEF";
        header += "; filename*=UTF-8''";
        for (unsigned char c : name) {
            if (rfc5987_attr_char(c)) {
                header += static_cast<char>(c);
            } else {
                header += '%';
                header += hex[c >> 4];
                header += hex[c & 15];
            }
        }
    }
    return header;
}

namespace {

// Checks that every range starts inside the file (a first byte before its
// end, or a suffix of at least one byte of a file that is not empty) and cuts
// ranges that run past the end back to it. False when one cannot be served.
bool fit_ranges(httplib::Ranges& ranges, std::size_t size) {
    for (auto& [first, last] : ranges) {
        if (first >= 0) {
            if (static_cast<std::size_t>(first) >= size) return false;
            if (last >= 0 && last < first) return false;
            if (last >= 0 && static_cast<std::size_t>(last) >= size)
                last = static_cast<ssize_t>(size) - 1;
        } else if (last <= 0 || size == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

namespace routes {

void download(const Request& req, Response& res) {
    const std::string job_id = req.matches[1];
    FinishedJob job = finished_job(job_id);
    if (!job.output_path) {
        http::reply_text(res, job.message == "Job not found" ? 404 : 400, job.message);
        return;
    }

    struct stat info {};
    int raw = ::open(job.output_path->c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) {
        if (errno == ENOENT) {  // removed since the check
            http::reply_text(res, 400, "Output file is missing");
            return;
        }
        throw_errno("cannot open " + *job.output_path);
    }
    auto file = std::make_shared<Fd>(raw);
    if (::fstat(file->get(), &info) != 0) throw_errno("cannot read " + *job.output_path);

    const std::size_t size = static_cast<std::size_t>(info.st_size);
    res.set_header("Content-Disposition", content_disposition(job.save_name));
    if (!req.ranges.empty()) {
        // The server answers range requests from the same provider but takes
        // the ranges as given, so they are fitted to the file first (the
        // request is a local of the server).
        auto& ranges = const_cast<Request&>(req).ranges;
        if (!fit_ranges(ranges, size)) {
            ranges.clear();
            res.status = 416;
            res.set_header("Content-Range", "bytes */" + std::to_string(size));
            return;
        }
        res.status = 206;
    } else {
        res.status = 200;
    }
    // The file is read piece by piece as the client takes it.
    res.set_content_provider(
        size, "application/octet-stream",
        [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[1 << 16];
            std::size_t want = std::min(length, sizeof buffer);
            ssize_t n;
            do {
                n = ::pread(file->get(), buffer, want, static_cast<off_t>(offset));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return false;  // the file shrank or cannot be read: end the reply
            return sink.write(buffer, static_cast<std::size_t>(n));
        },
        [file](bool) { file->reset(); });
}

void save(const Request& req, Response& res) {
    const std::string job_id = req.matches[1];
    FinishedJob job = finished_job(job_id);
    if (!job.output_path) {
        http::reply_json(res, 400, {{"ok", false}, {"error", job.message}});
        return;
    }
    try {
        const fs::path folder = platform::downloads_dir();
        fs::create_directories(folder);
        fs::path written = copy_to_unique_path(*job.output_path, folder, job.save_name);
        http::reply_json(res, 200, {{"ok", true}, {"path", written.string()}});
    } catch (const std::system_error& e) {
        http::reply_json(res, 500, {{"ok", false}, {"error", e.code().message()}});
    }
}

namespace {

// null, false, 0, "", [] and {}: bodies that name no path.
bool empty_json_value(const nlohmann::json& value) {
    if (value.is_null()) return true;
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0.0;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_array() || value.is_object()) return value.empty();
    return false;
}

}  // namespace

void reveal(const Request& req, Response& res) {
    if (!DESKTOP_MODE) {
        http::reply_json(res, 400, {{"ok", false}, {"error", "not available"}});
        return;
    }
    const nlohmann::json body = http::read_json_body(req);  // 415, 400
    std::string path;
    if (body.is_object()) {
        auto it = body.find("path");
        if (it != body.end() && !empty_json_value(*it)) {
            if (!it->is_string()) throw std::runtime_error("the path to reveal is not a text");
            path = it->get<std::string>();
        }
    } else if (!empty_json_value(body)) {
        throw std::runtime_error("the request body is not a JSON object");
    }

    std::error_code ec;
    if (path.empty() || !fs::exists(path, ec)) {
        http::reply_json(res, 400, {{"ok", false}, {"error", "file missing"}});
        return;
    }
    platform::reveal_file(path);
    http::reply_json(res, 200, {{"ok", true}});
}

}  // namespace routes
}  // namespace qm
