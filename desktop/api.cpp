/*
 * Turns script calls from the page into native dialogs and file writes, and answers them in JSON.
 * A call is matched by name and its single text argument checked before its handler runs. If a
 * Save dialog cannot be shown or the chosen place cannot be written, the render or preset goes to
 * the downloads folder instead, while a dismissed dialog writes nothing. The start folder for
 * saving is kept in the preferences file, the one for opening in memory under a mutex. Choosing a
 * clip only returns its path; a second call registers it with the service.
 */
#include "desktop/api.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "service/local_upload.h"
#include "service/delivery.h"
#include "system/disk.h"
#include "system/files.h"
#include "system/platform.h"
#include "video/output_formats.h"

namespace qm::desktop {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The name the Save dialog proposes for a preset, and its file-type filter.
const std::string PRESET_NAME = "quivermark-preset.json";
const std::string PRESET_EXTENSION = ".json";
const std::vector<std::string> PRESET_FILE_TYPES = {"Quivermark preset (*.json)"};

// The Save dialog's filter for a format: "Animated GIF (*.gif)".
std::vector<std::string> file_types_of(const OutputFormat& format) {
    return {std::string(format.description) + " (*" + format.extension + ")"};
}

// The path the dialog answered, or "" when it was dismissed.
std::string chosen_path(const DialogAnswer& answer) {
    if (const auto* path = std::get_if<std::string>(&answer)) return *path;
    // Of several chosen paths only the first counts. An empty list falls through to the same "" as
    // a dismissed dialog.
    if (const auto* paths = std::get_if<std::vector<std::string>>(&answer); paths && !paths->empty())
        return paths->front();
    return {};
}

json failure(const std::string& error) { return {{"ok", false}, {"error", error}}; }
json success(const std::string& path) { return {{"ok", true}, {"path", path}}; }

// The one text argument of a bridge call.
std::string text_argument(const std::string& method, const json& args) {
    // A wrong argument count or type throws instead of giving a failure reply, so handlers can
    // rely on having exactly one string.
    if (!args.is_array() || args.size() != 1 || !args[0].is_string())
        throw std::invalid_argument(method + " takes one text argument");
    return args[0].get<std::string>();
}

}  // namespace

DialogAnswer window_save_dialog(const std::string& directory, const std::string& save_filename,
                                const std::vector<std::string>& file_types) {
    auto open = windows();
    // Callers catch this error: saving then falls back to the downloads folder, with this text as
    // the reason if that fails too.
    if (open.empty()) throw WindowError("No window is open to show the Save dialog");
    return open.front()->save_dialog(directory, save_filename, file_types);
}

// Leaves local_uploads_ and open_dialog_ empty, so open_local and choose_file answer with a
// failure on an object built this way.
Api::Api(std::shared_ptr<const ServiceState> service, fs::path prefs_path, SaveDialog dialog)
    : service_(std::move(service)), prefs_path_(std::move(prefs_path)), dialog_(std::move(dialog)) {}

// Both pointers share one state. service_ is declared first in the class and so initialised first,
// which is why it copies the pointer before local_uploads_ moves it away; swapping the members
// would leave service_ null.
Api::Api(std::shared_ptr<ServiceState> service, fs::path prefs_path, SaveDialog dialog,
         OpenDialog open_dialog)
    : service_(service), local_uploads_(std::move(service)), prefs_path_(std::move(prefs_path)),
      dialog_(std::move(dialog)), open_dialog_(std::move(open_dialog)) {}

DialogAnswer window_open_dialog(const std::string& directory,
                                const std::vector<std::string>& file_types) {
    auto open = windows();
    // There is no fallback for opening, so choose_file hands this text to the page as its error.
    if (open.empty()) throw WindowError("No window is open to show the Open dialog");
    return open.front()->open_dialog(directory, file_types);
}

// Splits at commas, trims blanks and skips empty items. For ".mp4, .mov" (10 characters) the first
// item ends at 4, the second at 10, start becomes 11 and the loop stops with "*.mp4;*.mov".
std::vector<std::string> open_file_types(const std::string& accept) {
    std::string patterns;
    std::size_t start = 0;
    while (start <= accept.size()) {
        std::size_t end = accept.find(',', start);
        if (end == std::string::npos) end = accept.size();
        std::string item = accept.substr(start, end - start);
        const auto first = item.find_first_not_of(" \t");
        item = first == std::string::npos ? "" : item.substr(first, item.find_last_not_of(" \t") - first + 1);
        start = end + 1;
        if (item.empty()) continue;
        // Allowing only letters and digits after the dot also keeps out ";", "*" and ")", which
        // have a meaning in the filter text built below.
        const bool extension = item.size() >= 2 && item.size() <= 17 && item[0] == '.' &&
                               std::all_of(item.begin() + 1, item.end(), [](unsigned char c) {
                                   return std::isalnum(c) != 0;
                               });
        if (!extension) throw std::invalid_argument("Not a file extension: " + item);
        patterns += (patterns.empty() ? "*" : ";*") + item;
    }
    if (patterns.empty()) throw std::invalid_argument("No file types to open");
    return {"Clips (" + patterns + ")"};
}

// These names must match the ones call() compares against; a name listed only here would be
// answered with an exception.
std::vector<std::string> Api::methods() const {
    return {"save_output", "save_preset", "reveal", "open_local", "choose_file"};
}

json Api::call(const std::string& method, const json& args) {
    if (method == "save_output") return save_output(text_argument(method, args));
    if (method == "save_preset") return save_preset(text_argument(method, args));
    if (method == "reveal") return reveal(text_argument(method, args));
    if (method == "open_local") return open_local(text_argument(method, args));
    if (method == "choose_file") return choose_file(text_argument(method, args));
    throw std::invalid_argument("Unknown method " + method);
}

json Api::open_local(const std::string& path) {
    if (!local_uploads_) return failure("Files cannot be opened in place here");
    return register_local_upload(*local_uploads_, path);
}

json Api::choose_file(const std::string& accept) {
    if (!local_uploads_) return failure("Files cannot be opened in place here");
    // Runs outside the try below, so a bad accept list throws to the caller instead of becoming a
    // failure reply.
    const std::vector<std::string> file_types = open_file_types(accept);
    std::string directory;
    {
        // The lock covers just the copy of the string. Holding it while the dialog waits for the
        // user would block other calls for that long.
        std::lock_guard lock(open_dir_mutex_);
        directory = open_dir_;
    }
    std::error_code ec;
    // The remembered folder may have been deleted or unmounted since. With the error code overload
    // a failed check counts as "not a folder" instead of throwing.
    if (directory.empty() || !fs::is_directory(directory, ec))
        directory = platform::home_dir().string();
    DialogAnswer answer;
    try {
        if (!open_dialog_) throw WindowError("No Open dialog is available");
        answer = open_dialog_(directory, file_types);
    } catch (const std::exception& e) {
        return failure(e.what());
    } catch (...) {
        return failure("The Open dialog cannot be shown");
    }
    const std::string path = chosen_path(answer);
    if (path.empty()) return failure("cancelled");
    {
        std::lock_guard lock(open_dir_mutex_);
        // Reached only after a real choice, so cancelling keeps the previous start folder.
        open_dir_ = fs::path(path).parent_path().string();
    }
    return {{"ok", true}, {"path", path}, {"name", fs::path(path).filename().string()}};
}

json Api::save_output(const std::string& job_id) {
    const FinishedJob job = finished_job(*service_, job_id);
    if (!job.output_path) return failure(job.message());
    const fs::path source = *job.output_path;
    // Saving is a use of the render (unused ones are removed after a
    // while), marked once the copy has taken the render's times.
    struct MarkUsed {
        // The reference stays valid because source is declared earlier and therefore destroyed
        // later than this guard.
        const fs::path& path;
        // Runs on every return below, cancelling and the downloads fallback included, after the
        // reply has been built.
        ~MarkUsed() { mark_used(path); }
    } mark_used_at_end{source};
    // The job's format is that of its output file; the save name carries
    // the same extension.
    const OutputFormat& format = format_of_file(source.filename().string());

    DialogAnswer answer;
    try {
        if (!dialog_) throw WindowError("No Save dialog is available");
        answer = dialog_(last_save_dir(), job.save_name, file_types_of(format));
    } catch (const std::exception& e) {
        return _save_to_downloads(source, job.save_name, e.what());
    } catch (...) {
        return _save_to_downloads(source, job.save_name, "The Save dialog cannot be shown");
    }

    std::string destination = chosen_path(answer);
    if (destination.empty()) return failure("cancelled");

    // For a GIF render, "clip" becomes "clip.gif".
    if (!has_extension(destination, format.extension)) destination += format.extension;

    // Choosing the render itself as the destination is refused by the copy
    // and, like every failed copy, falls back to ~/Downloads.
    try {
        copy_with_metadata(source, destination);
    } catch (const std::system_error& e) {
        return _save_to_downloads(source, job.save_name, e.what());
    }
    // Only a copy to the chosen place gets here; a render that ended up in the downloads folder
    // leaves the remembered one unchanged.
    remember_save_dir(fs::path(destination).parent_path().string());
    return success(destination);
}

json Api::save_preset(const std::string& text) {
    // With exceptions switched off, malformed text parses to a discarded value, which is not an
    // object either, so one test covers both cases. The text is later written as received, not
    // serialised again.
    if (!json::parse(text, nullptr, false).is_object())
        return failure("The preset is not a JSON object");

    DialogAnswer answer;
    try {
        if (!dialog_) throw WindowError("No Save dialog is available");
        answer = dialog_(last_save_dir(), PRESET_NAME, PRESET_FILE_TYPES);
    } catch (const std::exception& e) {
        return _write_to_downloads(text, e.what());
    } catch (...) {
        return _write_to_downloads(text, "The Save dialog cannot be shown");
    }
    std::string destination = chosen_path(answer);
    if (destination.empty()) return failure("cancelled");
    if (!has_extension(destination, PRESET_EXTENSION)) destination += PRESET_EXTENSION;

    // The remembered folder stays that of the renders.
    if (!replace_file_contents(destination, text))
        return _write_to_downloads(text, "The preset cannot be written to " + destination);
    return success(destination);
}

// The note tells why the chosen way failed. It is reported only if this attempt fails as well, and
// dropped on success.
json Api::_write_to_downloads(const std::string& text, const std::string& note) {
    std::error_code ec;
    const fs::path folder = platform::downloads_dir();
    if (fs::is_directory(folder, ec)) {
        const fs::path path = unique_path(folder, PRESET_NAME);
        if (replace_file_contents(path, text)) return success(path.string());
    }
    return failure(note);
}

json Api::_save_to_downloads(const fs::path& source, const std::string& name,
                             const std::string& note) {
    try {
        return success(copy_to_unique_path(source, platform::downloads_dir(), name).string());
    } catch (const std::system_error& e) {
        // The earlier reason takes precedence over this copy's own error, which is shown only when
        // no note was given.
        return failure(note.empty() ? std::string(e.what()) : note);
    }
}

json Api::reveal(const std::string& path) {
    std::error_code ec;
    // A path that is empty, missing or cannot be checked is skipped silently, and the reply is the
    // same as for a file that was shown.
    if (!path.empty() && fs::exists(path, ec)) platform::reveal_file(path);
    return {{"ok", true}};
}

// Reads the preferences anew on each call and falls back to the downloads folder on any problem,
// so a damaged or missing file never prevents a save.
std::string Api::last_save_dir() {
    const std::string fallback = platform::downloads_dir().string();
    if (prefs_path_.empty()) return fallback;
    std::string text;
    try {
        std::ifstream in(prefs_path_, std::ios::binary);
        if (!in) return fallback;
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return fallback;
    } catch (const std::exception&) {
        return fallback;  // unreadable, for instance a folder
    }
    const json prefs = json::parse(text, nullptr, false);
    if (!prefs.is_object()) return fallback;  // also the discarded value of a parse failure
    const auto member = prefs.find("last_save_dir");
    // The type is tested first because get would throw on a number or null.
    if (member == prefs.end() || !member->is_string()) return fallback;
    const std::string folder = member->get<std::string>();
    std::error_code ec;
    if (folder.empty() || folder.find('\0') != std::string::npos || !fs::is_directory(folder, ec))
        return fallback;
    return folder;
}

void Api::remember_save_dir(const std::string& folder) {
    if (prefs_path_.empty()) return;
    std::string text;
    try {
        // dump throws on invalid UTF-8, which a folder name on Linux may contain.
        text = prefs_text(folder);
    } catch (const std::exception&) {
        return;  // a folder name that JSON cannot carry is not remembered
    }
    // A reader never sees half a file, and a failed write leaves the old one.
    replace_file_contents(prefs_path_, text);
}

std::string prefs_text(const std::string& folder) {
    return "{\"last_save_dir\": " + json(folder).dump(-1, ' ', true) + "}";
}

}  // namespace qm::desktop
