#include "service/state.h"

#include <uuid/uuid.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <system_error>

namespace qm {

std::filesystem::path UPLOAD_FOLDER;
std::filesystem::path OUTPUT_FOLDER;
bool DESKTOP_MODE = false;
double DEFAULT_GIF_DURATION = 5.0;
std::optional<std::string> FFMPEG_PATH;

Registry<UploadRecord> uploaded_videos;
Registry<JobStatus> processing_status;
Registry<std::string> job_save_names;

nlohmann::json JobStatus::to_json() const {
    nlohmann::json j = {{"status", status}, {"progress", progress}, {"message", message}};
    if (output_path) j["output_path"] = *output_path;
    return j;
}

std::string new_uuid() {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    return text;
}

std::filesystem::path executable_dir() {
    std::error_code ec;
#if defined(__linux__)
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.parent_path();
#elif defined(__APPLE__)
    char buffer[4096];
    uint32_t size = sizeof buffer;
    if (_NSGetExecutablePath(buffer, &size) == 0) {
        auto exe = std::filesystem::weakly_canonical(buffer, ec);
        if (!ec) return exe.parent_path();
    }
#endif
    return std::filesystem::current_path(ec);
}

}  // namespace qm
