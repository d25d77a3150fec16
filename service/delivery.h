// Handing out finished renders: the shared readiness check, free file names
// and copies that keep the file's permission bits and times.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// (output path, save name) of a job whose output can be handed out, or no
// path and the message "Job not found", "Processing not complete" or
// "Output file is missing".
struct FinishedJob {
    std::optional<std::string> output_path;
    std::string save_name;  // when output_path is set
    std::string message;    // when it is not
};
FinishedJob finished_job(const std::string& job_id);

// A path in directory at which nothing exists yet: filename itself, else
// base-2.ext, base-3.ext, ...
std::filesystem::path unique_path(const std::filesystem::path& directory,
                                  const std::string& filename);

// Copies content, then permission bits and access and modification times,
// replacing an existing file. Throws std::system_error, also when `to` is
// `from` itself (under any name), which is left untouched.
void copy_with_metadata(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies into directory under the first free name of unique_path, choosing
// the name and creating the file in one exclusive step so that concurrent
// saves never share a name. Returns the path written. Throws std::system_error
// (a partial file may stay, as with any failed copy).
std::filesystem::path copy_to_unique_path(const std::filesystem::path& from,
                                          const std::filesystem::path& directory,
                                          const std::string& filename);

// The Content-Disposition value offering name as an attachment: an ASCII
// filename="..." (unsafe characters replaced) and, when the name holds more
// than plain ASCII, the exact name as filename*=UTF-8''... (RFC 6266).
std::string content_disposition(const std::string& name);

}  // namespace qm
