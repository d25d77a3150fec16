// The native window facility: one top-level window with a web view, the
// window loop, Save and Open dialogs and a script bridge through which the page calls
// methods of a native object. The backend is wxWidgets (wxWebView: WebKitGTK
// on Linux, WKWebView on macOS); nothing here depends on it.
//
// Threads: create_window and start belong to the main thread. Everything a
// Window offers may be called from any other thread; such calls are carried
// over to the main thread and block the caller until they are answered.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::desktop {

// A native object whose methods the page may call. The page finds it as the
// global object window.quivermark, with one function per method name; each
// call posts its arguments as JSON and returns a Promise of the JSON result.
class BridgeObject {
public:
    virtual ~BridgeObject() = default;
    // The methods offered to the page.
    virtual std::vector<std::string> methods() const = 0;
    // Runs one method on a worker thread (never the main thread, so it may
    // block on a dialog). An exception rejects the page's Promise.
    virtual nlohmann::json call(const std::string& method, const nlohmann::json& args) = 0;
};

// The answer of a Save or Open dialog: nothing (cancelled), one path, or a
// list of paths.
using DialogAnswer = std::variant<std::monostate, std::string, std::vector<std::string>>;

// The window or the dialog could not be provided.
class WindowError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file-type filter "MP4 video (*.mp4)": the description and the patterns
// between the last pair of parentheses (separated by ';' or blanks). A text
// without parentheses is its own pattern.
struct FileType {
    std::string description;
    std::vector<std::string> patterns;
};
FileType parse_file_type(const std::string& text);

class Window {
public:
    virtual ~Window() = default;

    virtual std::string title() const = 0;

    // Shows the Save dialog of this window: start folder, proposed file name
    // and file-type filters (texts as parse_file_type reads them). Blocks the
    // caller until the user answers. Throws WindowError when the dialog
    // cannot be shown, for instance because the window has been closed.
    virtual DialogAnswer save_dialog(const std::string& directory,
                                     const std::string& save_filename,
                                     const std::vector<std::string>& file_types) = 0;

    // Shows the Open dialog of this window for one existing file: start
    // folder and file-type filters (as for save_dialog). Blocks the caller
    // until the user answers. Throws WindowError when the dialog cannot be
    // shown.
    virtual DialogAnswer open_dialog(const std::string& directory,
                                     const std::vector<std::string>& file_types) = 0;

    // Runs the body of an async script function in the page and answers its
    // result as JSON (undefined as null), awaiting a returned Promise. Throws
    // WindowError with the script's exception message, or when the window is
    // gone. Must not be called on the main thread.
    virtual nlohmann::json run_script(const std::string& function_body) = 0;

    // Loads another address in the web view.
    virtual void load_url(const std::string& url) = 0;
};

struct WindowOptions {
    std::string title;
    std::string url;
    int width = 800;
    int height = 600;
    bool resizable = true;
    // Offered to the page while the web view shows the origin of url (its
    // scheme, host and port); other origins cannot reach it.
    std::shared_ptr<BridgeObject> bridge;
    // Called on the main thread when the window is closed, before it leaves
    // windows() and before the window loop returns for the last window.
    std::function<void()> on_close;
};

// Creates and shows a window (main thread). Throws WindowError when there is
// no display to show it on.
std::shared_ptr<Window> create_window(const WindowOptions& options);

// Runs the window loop on the main thread until every window has been
// closed. With debug the web views offer the web inspector.
void start(bool debug);

// The open windows in order of creation; a window leaves the list when it is
// closed.
std::vector<std::shared_ptr<Window>> windows();

}  // namespace qm::desktop
