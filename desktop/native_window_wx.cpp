// The window facility on wxWidgets: a wxFrame holding a wxWebView, the wx
// event loop, and wxFileDialog as the Save and Open dialogs.
//
// wx windows may only be touched on the main thread, which runs the loop.
// Requests from other threads are queued with CallAfter and the calling
// thread waits on a promise that the main thread fulfils.
//
// The bridge: one script message handler, "quivermarkNative" (wx also makes
// it window.quivermarkNative on every page), and a user script
// injected at document start that, in the top frame of pages of our own
// origin, defines window.quivermark.<method>(...args). Each call posts
// {key, id, method, args} as JSON text and returns a Promise that the script
// keeps by id. Native code runs the method on a worker thread and settles the
// Promise on the main thread by running window.__quivermarkSettle(id, ok,
// value) in the page. The key is a secret of the window that only the
// injected script knows, so frames of other origins inside our page cannot
// post calls of their own.
//
// run_script uses the same handler: the function runs in the page and posts
// {script, token, ok, value | error} back, the token being a fresh secret of
// that one request.
#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/frame.h>
#include <wx/log.h>
#include <wx/stdpaths.h>
#include <wx/uri.h>
#include <wx/webview.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "desktop/data_folder.h"
#include "desktop/native_window.h"
#include "system/platform.h"

namespace qm::desktop {
namespace {

using nlohmann::json;

constexpr const char* APP_NAME = "Quivermark";
constexpr const char* HANDLER_NAME = "quivermarkNative";
constexpr const char* SETTLE_NAME = "__quivermarkSettle";
constexpr const char* NOT_AVAILABLE = "The bridge is not available to this page";

class App final : public wxApp {
public:
    // No command line of its own: the program's arguments are not wx's.
    bool OnInit() override { return true; }
};

std::mutex windows_mutex;
std::vector<std::shared_ptr<Window>> open_windows;
bool toolkit_ready = false;  // main thread only
bool dev_tools = false;      // main thread only

// The application object, created once. wxStandardPaths needs it even
// before the toolkit starts.
void ensure_app() {
    static std::once_flag once;
    std::call_once(once, [] {
        wxApp::SetInstance(new App);
        wxTheApp->SetAppName(APP_NAME);
        wxTheApp->SetAppDisplayName(APP_NAME);
    });
}

// Starts the toolkit on the main thread; false when there is no display.
bool start_toolkit() {
    if (toolkit_ready) return true;
    ensure_app();
    // Messages and failed checks of the toolkit go to standard error rather
    // than into message boxes.
    delete wxLog::SetActiveTarget(new wxLogStderr);
    wxSetAssertHandler([](const wxString& file, int line, const wxString& func,
                          const wxString& cond, const wxString& msg) {
        std::fprintf(stderr, "wx check failed: %s(%d) %s: %s %s\n",
                     static_cast<const char*>(file.utf8_str()), line,
                     static_cast<const char*>(func.utf8_str()),
                     static_cast<const char*>(cond.utf8_str()),
                     static_cast<const char*>(msg.utf8_str()));
    });

    // The locale stays as the program set it: the service's threads are
    // already running and number formats must stay those of "C".
    const std::string locale = std::setlocale(LC_ALL, nullptr);
    static int argc = 1;
    static char program[] = "quivermark";
    static char* argv[] = {program, nullptr};
    const bool started = wxEntryStart(argc, argv);
    if (locale != std::setlocale(LC_ALL, nullptr)) std::setlocale(LC_ALL, locale.c_str());
    if (std::string(std::setlocale(LC_NUMERIC, nullptr)) != "C") std::setlocale(LC_NUMERIC, "C");
    if (!started || !wxTheApp->CallOnInit()) return false;
    wxTheApp->SetExitOnFrameDelete(false);  // the loop ends with our last window
    toolkit_ready = true;
    return true;
}

// Runs task on the main thread, later, from the event loop.
void on_main(std::function<void()> task) { wxTheApp->CallAfter(std::move(task)); }

std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// scheme://host[:port] of an address, with the scheme's default port left
// out as browsers do in location.origin; empty when it cannot be parsed.
std::string origin_of(const std::string& url) {
    wxURI uri;
    if (!uri.Create(wxString::FromUTF8(url)) || !uri.HasScheme() || !uri.HasServer()) return {};
    const std::string scheme = lower(utf8(uri.GetScheme()));
    std::string port = uri.HasPort() ? utf8(uri.GetPort()) : "";
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) port.clear();
    std::string origin = scheme + "://" + lower(utf8(uri.GetServer()));
    if (!port.empty()) origin += ":" + port;
    return origin;
}

// 128 random bits as hex.
std::string random_key() {
    static std::mutex mutex;
    static std::mt19937_64 bits{std::random_device{}()};
    std::lock_guard lock(mutex);
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(bits()),
                  static_cast<unsigned long long>(bits()));
    return text;
}

// A file-type filter pattern that ignores the case of letters, as the Save
// panels of other systems do: "*.mp4" becomes "*.[mM][pP]4".
std::string caseless_pattern(const std::string& pattern) {
    std::string out;
    for (unsigned char c : pattern) {
        if (std::isalpha(c)) {
            out += '[';
            out += static_cast<char>(std::tolower(c));
            out += static_cast<char>(std::toupper(c));
            out += ']';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The wx wildcard "description|pattern;pattern|..." for the file types; '|'
// separates the fields there and is left out of the texts.
wxString wildcard(const std::vector<std::string>& file_types) {
    auto clean = [](std::string text) {
        std::erase(text, '|');
        return text;
    };
    std::string out;
    for (const std::string& text : file_types) {
        const FileType type = parse_file_type(text);
        if (type.patterns.empty()) continue;
        std::string patterns;
        for (const std::string& pattern : type.patterns)
            patterns += (patterns.empty() ? "" : ";") + caseless_pattern(clean(pattern));
        out += (out.empty() ? "" : "|") + clean(text) + "|" + patterns;
    }
    return wxString::FromUTF8(out);
}

// Fills the @NAME@ places of a script template.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values)
        for (auto at = text.find(name); at != std::string::npos;
             at = text.find(name, at + value.size()))
            text.replace(at, name.size(), value);
    return text;
}

// The injected script of the bridge.
constexpr const char* BRIDGE_SCRIPT = R"JS((() => {
  if (window.top !== window || window.location.origin !== @ORIGIN@) return;
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.@HANDLER@;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const pending = new Map();
  let last = 0;
  Object.defineProperty(window, '@SETTLE@', {value: (id, ok, value) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (ok) call.resolve(value); else call.reject(new Error(value));
  }});
  const bridge = {};
  for (const method of @METHODS@)
    bridge[method] = (...args) => new Promise((resolve, reject) => {
      const id = ++last;
      pending.set(id, {resolve, reject});
      post(JSON.stringify({key: @KEY@, id, method, args}));
    });
  Object.defineProperty(window, 'quivermark', {value: Object.freeze(bridge)});
})();
)JS";

// What run_script runs: the body as an async function whose value (as JSON
// text) or exception is posted back with the request's serial and token.
constexpr const char* SCRIPT_CALL = R"JS((async () => {
@BODY@
})().then((value) => {
  let text;
  try { text = JSON.stringify(value); } catch (e) {}
  return {ok: true, value: text === undefined ? 'null' : text};
}, (e) => ({ok: false, error: String(e)})).then((answer) =>
  window.webkit.messageHandlers.@HANDLER@.postMessage(
      JSON.stringify(Object.assign({script: @SERIAL@, token: @TOKEN@}, answer))));
)JS";

std::string bridge_script(const std::string& origin, const std::string& key,
                          const std::vector<std::string>& methods) {
    return fill(BRIDGE_SCRIPT, {{"@ORIGIN@", json(origin).dump()},
                                {"@HANDLER@", HANDLER_NAME},
                                {"@SETTLE@", SETTLE_NAME},
                                {"@METHODS@", json(methods).dump()},
                                {"@KEY@", json(key).dump()}});
}

class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    explicit WebWindow(const WindowOptions& options)
        : title_(options.title),
          origin_(origin_of(options.url)),
          key_(random_key()),
          bridge_(options.bridge),
          on_close_(options.on_close) {}

    void build(const WindowOptions& options);
    void enable_dev_tools(bool enable) {
        if (view_) view_->EnableAccessToDevTools(enable);
    }

    std::string title() const override { return title_; }
    DialogAnswer save_dialog(const std::string& directory, const std::string& save_filename,
                             const std::vector<std::string>& file_types) override;
    DialogAnswer open_dialog(const std::string& directory,
                             const std::vector<std::string>& file_types) override;
    json run_script(const std::string& function_body) override;
    void load_url(const std::string& url) override;

private:
    struct PendingScript {
        std::string token;
        std::shared_ptr<std::promise<json>> result;
    };

    DialogAnswer show_save_dialog(const std::string& directory, const std::string& save_filename,
                                  const std::vector<std::string>& file_types);
    DialogAnswer show_open_dialog(const std::string& directory,
                                  const std::vector<std::string>& file_types);
    // Runs show (a dialog) on the main thread and answers what it answers.
    DialogAnswer modal(std::function<DialogAnswer(WebWindow&)> show);
    void start_script(const std::string& function_body, std::shared_ptr<std::promise<json>> result);
    void on_message(const wxString& text);
    void on_script_result(wxWebViewEvent& event);
    void on_bridge_call(const json& message);
    void on_script_answer(const json& message);
    void settle(const json& id, bool ok, const std::string& value_json);
    void on_close();

    // Set once the window has closed: requests fail at once from then on
    // (the loop that would answer them may have ended).
    std::atomic<bool> closed_{false};
    void throw_if_closed() const {
        if (closed_) throw WindowError("The window has been closed");
    }

    // Touched on the main thread only.
    wxFrame* frame_ = nullptr;
    wxWebView* view_ = nullptr;
    std::map<std::uintptr_t, PendingScript> scripts_;
    std::uintptr_t last_script_ = 0;

    const std::string title_;
    const std::string origin_;
    const std::string key_;
    const std::shared_ptr<BridgeObject> bridge_;
    const std::function<void()> on_close_;
};

void WebWindow::build(const WindowOptions& options) {
    long style = wxDEFAULT_FRAME_STYLE;
    if (!options.resizable) style &= ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX);
    frame_ = new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(options.title), wxDefaultPosition,
                         wxDefaultSize, style);
    frame_->SetClientSize(options.width, options.height);

    view_ = wxWebView::New();
    if (!view_ || !view_->Create(frame_, wxID_ANY, "about:blank")) {
        frame_->Destroy();
        frame_ = nullptr;
        view_ = nullptr;
        throw WindowError("Cannot open a window: no web view");
    }
    view_->AddScriptMessageHandler(HANDLER_NAME);
    if (bridge_)
        view_->AddUserScript(wxString::FromUTF8(bridge_script(origin_, key_, bridge_->methods())),
                             wxWEBVIEW_INJECT_AT_DOCUMENT_START);
    view_->EnableAccessToDevTools(dev_tools);

    std::weak_ptr<WebWindow> weak = weak_from_this();
    view_->Bind(wxEVT_WEBVIEW_SCRIPT_MESSAGE_RECEIVED, [weak](wxWebViewEvent& event) {
        if (auto self = weak.lock()) self->on_message(event.GetString());
    });
    view_->Bind(wxEVT_WEBVIEW_SCRIPT_RESULT, [weak](wxWebViewEvent& event) {
        if (auto self = weak.lock()) self->on_script_result(event);
    });
    frame_->Bind(wxEVT_CLOSE_WINDOW, [weak](wxCloseEvent&) {
        if (auto self = weak.lock()) self->on_close();
    });

    view_->LoadURL(wxString::FromUTF8(options.url));
    frame_->Show();
}

void WebWindow::on_close() {
    if (!frame_) return;
    if (on_close_) {
        try {
            on_close_();
        } catch (...) {
            // The window closes all the same.
        }
    }
    closed_ = true;
    for (auto& [serial, script] : scripts_)
        script.result->set_exception(
            std::make_exception_ptr(WindowError("The window has been closed")));
    scripts_.clear();
    frame_->Destroy();
    frame_ = nullptr;
    view_ = nullptr;
    bool last = false;
    {
        std::lock_guard lock(windows_mutex);
        std::erase_if(open_windows, [this](const auto& w) { return w.get() == this; });
        last = open_windows.empty();
    }
    if (last) wxTheApp->ExitMainLoop();
}

void WebWindow::on_message(const wxString& text) {
    const json message = json::parse(utf8(text), nullptr, false);
    if (!message.is_object()) return;
    if (message.contains("script"))
        on_script_answer(message);
    else
        on_bridge_call(message);
}

void WebWindow::settle(const json& id, bool ok, const std::string& value_json) {
    if (!view_) return;
    const std::string script = std::string("typeof window.") + SETTLE_NAME +
                               " === 'function' && window." + SETTLE_NAME + "(" + id.dump() + ", " +
                               (ok ? "true" : "false") + ", " + value_json + ");";
    view_->RunScriptAsync(wxString::FromUTF8(script));
}

void WebWindow::on_bridge_call(const json& message) {
    // Only the id of a call can be answered.
    const auto id_member = message.find("id");
    if (id_member == message.end() || !id_member->is_number_integer()) return;
    const json id = *id_member;
    auto refuse = [&](const std::string& error) {
        settle(id, false, json(error).dump(-1, ' ', true));
    };

    // Only the page of our own origin may reach the bridge, through the
    // injected script (which alone knows the key). The view may have been
    // navigated elsewhere since the script was injected.
    const auto key = message.find("key");
    if (!bridge_ || !view_ || origin_.empty() ||
        origin_of(utf8(view_->GetCurrentURL())) != origin_ || key == message.end() ||
        !key->is_string() || key->get<std::string>() != key_)
        return refuse(NOT_AVAILABLE);

    const auto method = message.find("method");
    const auto args = message.find("args");
    const auto offered = bridge_->methods();
    if (method == message.end() || !method->is_string() ||
        std::find(offered.begin(), offered.end(), method->get<std::string>()) == offered.end() ||
        args == message.end() || !args->is_array())
        return refuse("Unknown bridge call");

    std::weak_ptr<WebWindow> weak = weak_from_this();
    std::thread([weak, bridge = bridge_, id, method = method->get<std::string>(), args = *args] {
        bool ok = false;
        std::string value;
        try {
            value = bridge->call(method, args).dump(-1, ' ', true, json::error_handler_t::replace);
            ok = true;
        } catch (const std::exception& e) {
            value = json(std::string(e.what())).dump(-1, ' ', true, json::error_handler_t::replace);
        } catch (...) {
            value = json("The bridge call failed").dump();
        }
        on_main([weak, id, ok, value = std::move(value)] {
            if (auto self = weak.lock()) self->settle(id, ok, value);
        });
    }).detach();
}

void WebWindow::on_script_answer(const json& message) {
    const auto serial = message.find("script");
    const auto token = message.find("token");
    if (!serial->is_number_unsigned() || token == message.end() || !token->is_string()) return;
    const auto pending = scripts_.find(serial->get<std::uintptr_t>());
    if (pending == scripts_.end() || pending->second.token != token->get<std::string>()) return;
    const auto result = pending->second.result;
    scripts_.erase(pending);

    if (message.value("ok", false)) {
        // The value arrives as JSON text; undefined and values without a
        // JSON form come as null.
        const auto value = message.find("value");
        json out;
        if (value != message.end() && value->is_string())
            out = json::parse(value->get<std::string>(), nullptr, false);
        if (out.is_discarded()) out = nullptr;
        result->set_value(std::move(out));
    } else {
        const auto error = message.find("error");
        result->set_exception(std::make_exception_ptr(
            WindowError(error != message.end() && error->is_string() ? error->get<std::string>()
                                                                     : "The script failed")));
    }
}

void WebWindow::on_script_result(wxWebViewEvent& event) {
    // Only failures matter here: the script could not even start (a syntax
    // error, for instance). Its value arrives as a message.
    const auto serial = reinterpret_cast<std::uintptr_t>(event.GetClientData());
    if (!event.IsError() || serial == 0) return;
    const auto pending = scripts_.find(serial);
    if (pending == scripts_.end()) return;
    pending->second.result->set_exception(
        std::make_exception_ptr(WindowError(utf8(event.GetString()))));
    scripts_.erase(pending);
}

void WebWindow::start_script(const std::string& function_body,
                             std::shared_ptr<std::promise<json>> result) {
    if (!view_) {
        result->set_exception(std::make_exception_ptr(WindowError("The window has been closed")));
        return;
    }
    const std::uintptr_t serial = ++last_script_;
    const std::string token = random_key();
    // The body goes in last: its text is not searched for places.
    const std::string script = fill(fill(SCRIPT_CALL, {{"@HANDLER@", HANDLER_NAME},
                                                       {"@SERIAL@", std::to_string(serial)},
                                                       {"@TOKEN@", json(token).dump()}}),
                                    {{"@BODY@", function_body}});
    scripts_.emplace(serial, PendingScript{token, std::move(result)});
    view_->RunScriptAsync(wxString::FromUTF8(script), reinterpret_cast<void*>(serial));
}

json WebWindow::run_script(const std::string& function_body) {
    if (wxIsMainThread()) throw WindowError("run_script must not be called on the main thread");
    throw_if_closed();
    auto result = std::make_shared<std::promise<json>>();
    auto answer = result->get_future();
    on_main([self = shared_from_this(), function_body, result] {
        self->start_script(function_body, result);
    });
    return answer.get();
}

void WebWindow::load_url(const std::string& url) {
    auto load = [self = shared_from_this(), url] {
        if (self->view_) self->view_->LoadURL(wxString::FromUTF8(url));
    };
    if (closed_) return;
    if (wxIsMainThread())
        load();
    else
        on_main(load);
}

DialogAnswer WebWindow::show_save_dialog(const std::string& directory,
                                         const std::string& save_filename,
                                         const std::vector<std::string>& file_types) {
    if (!frame_) throw WindowError("The window has been closed");
    wxFileDialog dialog(frame_, "Save", wxString::FromUTF8(directory),
                        wxString::FromUTF8(save_filename), wildcard(file_types),
                        wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dialog.ShowModal() != wxID_OK) return {};
    const std::string path = std::string(dialog.GetPath().fn_str());
    if (path.empty()) return {};
    return path;
}

DialogAnswer WebWindow::show_open_dialog(const std::string& directory,
                                         const std::vector<std::string>& file_types) {
    if (!frame_) throw WindowError("The window has been closed");
    wxFileDialog dialog(frame_, "Open", wxString::FromUTF8(directory), wxEmptyString,
                        wildcard(file_types), wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dialog.ShowModal() != wxID_OK) return {};
    const std::string path = std::string(dialog.GetPath().fn_str());
    if (path.empty()) return {};
    return path;
}

DialogAnswer WebWindow::modal(std::function<DialogAnswer(WebWindow&)> show) {
    throw_if_closed();
    if (wxIsMainThread()) return show(*this);
    auto answer = std::make_shared<std::promise<DialogAnswer>>();
    auto future = answer->get_future();
    on_main([self = shared_from_this(), show = std::move(show), answer] {
        try {
            answer->set_value(show(*self));
        } catch (...) {
            answer->set_exception(std::current_exception());
        }
    });
    return future.get();
}

DialogAnswer WebWindow::save_dialog(const std::string& directory, const std::string& save_filename,
                                    const std::vector<std::string>& file_types) {
    return modal([=](WebWindow& self) {
        return self.show_save_dialog(directory, save_filename, file_types);
    });
}

DialogAnswer WebWindow::open_dialog(const std::string& directory,
                                    const std::vector<std::string>& file_types) {
    return modal([=](WebWindow& self) { return self.show_open_dialog(directory, file_types); });
}

}  // namespace

std::shared_ptr<Window> create_window(const WindowOptions& options) {
    if (!start_toolkit()) throw WindowError("Cannot open a window: no display");
    auto window = std::make_shared<WebWindow>(options);
    window->build(options);
    std::lock_guard lock(windows_mutex);
    open_windows.push_back(window);
    return window;
}

void start(bool debug) {
    const std::vector<std::shared_ptr<Window>> current = windows();
    if (current.empty()) return;
    dev_tools = debug;
    for (const auto& window : current) static_cast<WebWindow&>(*window).enable_dev_tools(debug);
    wxTheApp->OnRun();
}

std::vector<std::shared_ptr<Window>> windows() {
    std::lock_guard lock(windows_mutex);
    return open_windows;
}

std::filesystem::path user_data_dir() {
#if defined(__WXGTK__) || defined(__WXX11__)
    // wxWidgets 3.2 puts the data of Unix programs into ~/.Quivermark whatever
    // the file layout, so the XDG rule of the platform layer applies.
    return platform::data_dir();
#else
    // macOS: ~/Library/Application Support/Quivermark.
    ensure_app();
    wxStandardPaths& paths = wxStandardPaths::Get();
    paths.SetFileLayout(wxStandardPaths::FileLayout_XDG);
    return std::filesystem::path(std::string(paths.GetUserDataDir().fn_str()));
#endif
}

}  // namespace qm::desktop
