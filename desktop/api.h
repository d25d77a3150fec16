// The script bridge of the desktop window: saving a finished render or a
// preset of settings through the native Save dialog (with ~/Downloads as the
// fallback), revealing a file, the remembered save folder in prefs.json, and
// opening a clip where it lies, chosen in the native Open dialog or dropped.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/native_window.h"
#include "service/state.h"

namespace qm::desktop {

// A Save dialog: start folder, proposed name, file-type filters. Blocks until
// the user answers; throws (any std::exception) when it cannot be shown.
using SaveDialog = std::function<DialogAnswer(const std::string& directory,
                                              const std::string& save_filename,
                                              const std::vector<std::string>& file_types)>;

// The Save dialog of the first open window of the window facility.
DialogAnswer window_save_dialog(const std::string& directory, const std::string& save_filename,
                                const std::vector<std::string>& file_types);

// An Open dialog for one existing file: start folder, file-type filters.
// Blocks until the user answers; throws (any std::exception) when it cannot
// be shown.
using OpenDialog = std::function<DialogAnswer(const std::string& directory,
                                              const std::vector<std::string>& file_types)>;

// The Open dialog of the first open window of the window facility.
DialogAnswer window_open_dialog(const std::string& directory,
                                const std::vector<std::string>& file_types);

// The Open dialog's filter for the file types a file input accepts
// (".mp4,.mov,..."): {"Clips (*.mp4;*.mov;...)"}. Throws
// std::invalid_argument when `accept` names no extension, or names anything
// but extensions (a dot and 1 to 16 letters or digits).
std::vector<std::string> open_file_types(const std::string& accept);

// The bridge object. It keeps no state between calls but the folder of the
// last file chosen to open: it reads the service's jobs, the preferences
// file (prefs_path, DATA_DIR/"prefs.json"; with an empty path nothing is
// remembered) and shows the dialogs, which are parameters so that they can
// be replaced.
class Api : public BridgeObject {
public:
    Api(std::shared_ptr<const ServiceState> service, std::filesystem::path prefs_path,
        SaveDialog dialog = window_save_dialog);
    // The same, also registering files opened in place with the service.
    Api(std::shared_ptr<ServiceState> service, std::filesystem::path prefs_path,
        SaveDialog dialog = window_save_dialog, OpenDialog open_dialog = window_open_dialog);

    // Offered to the page: save_output(job_id), save_preset(text),
    // reveal(path), open_local(path) and choose_file(accept).
    std::vector<std::string> methods() const override;
    nlohmann::json call(const std::string& method, const nlohmann::json& args) override;

    // SaveResult of saving the job's output where the user chooses. The
    // dialog proposes the job's save name with the file-type filter of its
    // format (the format of the output file), and a chosen name without the
    // format's extension gets it.
    nlohmann::json save_output(const std::string& job_id);
    // SaveResult of writing a preset (the text of a JSON object) where the
    // user chooses: "quivermark-preset.json" proposed, ".json" added to a
    // name without it. Does not change the remembered folder. Without a
    // dialog, or when the file cannot be written, it goes into ~/Downloads
    // under a free name.
    nlohmann::json save_preset(const std::string& text);
    // SaveResult of copying source into ~/Downloads under a free name.
    nlohmann::json _save_to_downloads(const std::filesystem::path& source, const std::string& name,
                                      const std::string& note = "");
    // SaveResult of writing a preset into ~/Downloads under a free name; the
    // failure carries note.
    nlohmann::json _write_to_downloads(const std::string& text, const std::string& note);
    // A dropped or chosen file read where it lies, without copying it and
    // without the upload limit (register_local_upload): the /upload reply,
    // or {error}. Only this page's bridge offers it.
    nlohmann::json open_local(const std::string& path);
    // The Open dialog for a clip, offering the file types of `accept` (the
    // page's file input's accept list, see open_file_types), starting in
    // the folder of the last file chosen (at first the home folder):
    // {ok: true, path, name} for the chosen file, to be opened with
    // open_local; {ok: false, error: "cancelled"} when the dialog was
    // dismissed, or {ok: false, error} naming why it could not be shown.
    nlohmann::json choose_file(const std::string& accept);
    // Shows the file in the file manager if it exists; always {ok: true}.
    nlohmann::json reveal(const std::string& path);

    // The folder the Save dialog starts in.
    std::string last_save_dir();
    // Records the folder of a successful save; failures are ignored.
    void remember_save_dir(const std::string& folder);

private:
    std::shared_ptr<const ServiceState> service_;
    // The service whose uploads open_local adds to; none: not offered.
    std::shared_ptr<ServiceState> local_uploads_;
    std::filesystem::path prefs_path_;
    SaveDialog dialog_;
    OpenDialog open_dialog_;
    std::mutex open_dir_mutex_;
    std::string open_dir_;  // of the last file chosen; "" before the first
};

// The text of prefs.json for a folder: {"last_save_dir": "<folder>"} on one
// line, characters outside ASCII as \u escapes, no final line break. Throws
// when the folder is not valid UTF-8.
std::string prefs_text(const std::string& folder);

}  // namespace qm::desktop
