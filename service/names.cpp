#include "service/names.h"

namespace qm {

std::pair<std::string, std::string> split_extension(const std::string& filename) {
    std::size_t dot = filename.rfind('.');
    if (dot == std::string::npos) return {filename, ""};
    if (filename.find_first_not_of('.') >= dot) return {filename, ""};
    return {filename.substr(0, dot), filename.substr(dot)};
}

std::string source_name_from_filename(const std::string& filename) {
    std::size_t slash = filename.rfind('/');
    std::string name = slash == std::string::npos ? filename : filename.substr(slash + 1);
    name = split_extension(name).first;
    return name.empty() ? "video" : name;
}

std::string sanitize_name(const std::string& name) {
    // Filled in with the jobs routes.
    return name.empty() ? "video" : name;
}

}  // namespace qm
