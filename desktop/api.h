// The script bridge of the desktop window: saving a finished render or a
// preset of settings through the native Save dialog (with ~/Downloads as the
// fallback), revealing a file, and the remembered save folder in prefs.json.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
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

// The bridge object. It keeps no state between calls: it reads the
// service's jobs, the preferences file (prefs_path, DATA_DIR/"prefs.json";
// with an empty path nothing is remembered) and shows the dialog, which is a
// parameter so that it can be replaced.
class Api : public BridgeObject {
public:
    Api(std::shared_ptr<const ServiceState> service, std::filesystem::path prefs_path,
        SaveDialog dialog = window_save_dialog);
    // The same, also registering files opened in place with the service.
    Api(std::shared_ptr<ServiceState> service, std::filesystem::path prefs_path,
        SaveDialog dialog = window_save_dialog);

    // Offered to the page: save_output(job_id), save_preset(text),
    // reveal(path) and open_local(path).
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
    // A dropped file read where it lies, without copying it and without the
    // upload limit (register_local_upload): the /upload reply, or {error}.
    // Only this page's bridge offers it.
    nlohmann::json open_local(const std::string& path);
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
};

// The text of prefs.json for a folder: {"last_save_dir": "<folder>"} on one
// line, characters outside ASCII as \u escapes, no final line break. Throws
// when the folder is not valid UTF-8.
std::string prefs_text(const std::string& folder);

}  // namespace qm::desktop
