// The window facility on GTK 3 and WebKitGTK.
//
// GTK may only be touched on the main thread, which runs the window loop.
// Requests from other threads are posted to the main context and the calling
// thread waits on a promise that the main thread fulfils.
//
// The bridge: a script message handler "with reply" named "quivermark", and a
// user script, injected at document start into the top frame of pages of our
// own origin, that defines window.quivermark.<method>(...args) as a post to
// that handler. Each message runs its method on a worker thread; the result
// goes back to the page on the main thread, as the value of the Promise that
// postMessage returned.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/native_window.h"

namespace qm::desktop {
namespace {

using nlohmann::json;

constexpr const char* HANDLER_NAME = "quivermark";

// Set once by create_window after GTK has been initialised. Until then it equals no running
// thread's id, so on_main_thread() answers false everywhere.
std::thread::id main_thread;
// Guards open_windows, which is read from worker threads through windows() and changed on the main
// thread. It is held only for the list operation itself, never while GTK runs.
std::mutex windows_mutex;
// The owning references to the windows. The signal handlers hold weak ones, so leaving this list
// is what lets a closed window be freed once no caller or pending task still holds it.
std::vector<std::shared_ptr<Window>> open_windows;

bool on_main_thread() { return std::this_thread::get_id() == main_thread; }

// Runs task on the main thread: at once when called there, else from the
// main loop as soon as it is idle.
void invoke_on_main(std::function<void()> task) {
    // The task is boxed on the heap because GLib carries only a plain pointer. The notify function
    // deletes the box after the task has run, and also if the source is removed without running.
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // Makes the source one-shot; otherwise the loop would run the same task again and
            // again.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Waits for a result made on the main thread. On the main thread itself the
// loop is turned meanwhile, so that the answer can arrive.
template <class T>
T wait_for(std::future<T>& result) {
    // Blocking here on the main thread would stop the loop that has to deliver the answer. Each
    // turn sleeps until an event arrives, and the future is tested again after it. Other handlers
    // may run meanwhile, including the one that closes the window.
    if (on_main_thread()) {
        while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            g_main_context_iteration(nullptr, TRUE);
    }
    // An exception stored in the promise on the main thread is thrown here, in the thread that
    // asked.
    return result.get();
}

// scheme://host[:port] of an address, with the scheme's default port left
// out as browsers do in location.origin; empty when it cannot be parsed.
std::string origin_of(const char* uri) {
    if (!uri) return {};
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed) return {};
    // Scheme and host are copied into strings before the GUri is released, because the getters
    // return pointers into it. A port that the address does not name comes back as -1.
    std::string scheme = g_uri_get_scheme(parsed) ? g_uri_get_scheme(parsed) : "";
    std::string host = g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
    int port = g_uri_get_port(parsed);
    g_uri_unref(parsed);
    if (scheme.empty() || host.empty()) return {};
    for (auto* text : {&scheme, &host})
        std::transform(text->begin(), text->end(), text->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if ((scheme == "http" && port == 80) || (scheme == "https" && port == 443)) port = -1;
    std::string origin = scheme + "://" + host;
    if (port >= 0) origin += ":" + std::to_string(port);
    return origin;
}

// A file-type filter pattern that ignores the case of letters, as the Save
// panels of other systems do: "*.mp4" becomes "*.[mM][pP]4".
std::string caseless_pattern(const std::string& pattern) {
    // Only letters become bracket pairs; digits, dots and the wildcard pass through. "*.json"
    // turns into "*.[jJ][sS][oO][nN]".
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

std::string bridge_script(const std::string& origin, const std::vector<std::string>& methods) {
    return "(() => {\n"
           "  if (window.top !== window || window.location.origin !== " +
           json(origin).dump() +
           ") return;\n"
           "  const handler = window.webkit && window.webkit.messageHandlers &&\n"
           "      window.webkit.messageHandlers." +
           HANDLER_NAME +
           ";\n"
           "  if (!handler) return;\n"
           "  const bridge = {};\n"
           "  for (const method of " +
           json(methods).dump() +
           ")\n"
           "    bridge[method] = (...args) => handler.postMessage({method: method, args: args});\n"
           "  Object.defineProperty(window, 'quivermark', {value: Object.freeze(bridge)});\n"
           "})();\n";
}

// One GTK window with its web view. It must be owned by a shared_ptr before build runs, since
// build and the cross-thread calls take references from enable_shared_from_this. The object may
// outlive its widgets: a caller can still hold it after closing, so tasks on the main thread test
// window_ or view_ first.
class WebWindow final : public Window, public std::enable_shared_from_this<WebWindow> {
public:
    explicit WebWindow(const WindowOptions& options)
        : title_(options.title), origin_(origin_of(options.url.c_str())), bridge_(options.bridge) {}

    void build(const WindowOptions& options);
    void enable_debugging();

    // Needs no trip to the main thread, because title_ is constant after construction.
    std::string title() const override { return title_; }
    DialogAnswer save_dialog(const std::string& directory, const std::string& save_filename,
                             const std::vector<std::string>& file_types) override;
    json run_script(const std::string& function_body) override;
    void load_url(const std::string& url) override;

private:
    // Shared by the waiting caller and the dialog's signal data. A promise accepts one result
    // only, so answered records that it has been given; it is read and written on the main thread
    // alone.
    struct DialogRequest {
        std::promise<DialogAnswer> answer;
        bool answered = false;
    };
    // One page call on its way through a worker thread. It owns a reference to reply and one to
    // context, both released in deliver_reply. The worker fills in the result fields before
    // posting the delivery, so the two threads never use them at the same time.
    struct BridgeCall {
        WebKitScriptMessageReply* reply;
        JSCContext* context;
        std::string result_json;  // when ok
        std::string error;        // when not
        bool ok = false;
    };

    void show_save_dialog(const std::string& directory, const std::string& save_filename,
                          const std::vector<std::string>& file_types,
                          std::shared_ptr<DialogRequest> request);
    gboolean on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void on_destroyed();

    static void deliver_reply(BridgeCall* call);

    // Touched on the main thread only.
    GtkWidget* window_ = nullptr;
    // Null before build and again after on_destroyed. The widgets belong to GTK, so these pointers
    // keep nothing alive.
    WebKitWebView* view_ = nullptr;

    const std::string title_;
    const std::string origin_;
    const std::shared_ptr<BridgeObject> bridge_;
};

// Signal data holding a weak reference to the window.
using WeakWindow = std::weak_ptr<WebWindow>;
// Run by GLib when the signal connection goes away. With a shared_ptr as signal data, the widget's
// handlers would keep the object alive even after it has left open_windows.
void free_weak(gpointer data, GClosure*) { delete static_cast<WeakWindow*>(data); }

// Handler and user script are put in place before the address is loaded, so that the first
// document already finds window.quivermark at its start. Without a bridge object neither is
// installed and the page sees no such global.
void WebWindow::build(const WindowOptions& options) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
    gtk_window_set_resizable(GTK_WINDOW(window_), options.resizable);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (bridge_) {
        webkit_user_content_manager_register_script_message_handler_with_reply(
            content, HANDLER_NAME, nullptr);
        // The signal detail after "::" must be the name registered above, or the messages would
        // not reach this handler.
        g_signal_connect_data(
            content, (std::string("script-message-with-reply-received::") + HANDLER_NAME).c_str(),
            G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) -> gboolean {
                if (auto self = static_cast<WeakWindow*>(data)->lock())
                    return self->on_bridge_message(value, reply);
                webkit_script_message_reply_return_error_message(reply, "The window is closed");
                return TRUE;
            }),
            new WeakWindow(weak_from_this()), free_weak, GConnectFlags(0));
        const std::string source = bridge_script(origin_, bridge_->methods());
        // The two null lists put no restriction on addresses, so the script enters the top frame
        // of whatever is loaded. The origin test inside the script decides whether it defines
        // anything.
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    // The web view holds its own reference to the content manager, so the one from creation is
    // dropped here.
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    g_signal_connect_data(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                              // The locked pointer keeps the object alive while on_destroyed
                              // removes what may be the last other reference to it.
                              if (auto self = static_cast<WeakWindow*>(data)->lock())
                                  self->on_destroyed();
                          }),
                          new WeakWindow(weak_from_this()), free_weak, GConnectFlags(0));

    webkit_web_view_load_uri(view_, options.url.c_str());
    gtk_widget_show_all(window_);
}

void WebWindow::enable_debugging() {
    // Does nothing for a window that has already been closed.
    if (view_) webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
}

void WebWindow::on_destroyed() {
    // Cleared first, so that tasks still queued for this window find null instead of widgets that
    // are being destroyed.
    window_ = nullptr;
    view_ = nullptr;
    bool last = false;
    {
        std::lock_guard lock(windows_mutex);
        std::erase_if(open_windows, [this](const auto& w) { return w.get() == this; });
        last = open_windows.empty();
    }
    // The loop ends with the last window. gtk_main_quit is valid only inside gtk_main; a window
    // closed earlier, while wait_for turns the loop, is covered by start, which returns at once
    // for an empty list.
    if (last && gtk_main_level() > 0) gtk_main_quit();
}

gboolean WebWindow::on_bridge_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Only the page of our own origin may reach the bridge; the view may have
    // been navigated elsewhere since the script was injected.
    const std::string current = view_ ? origin_of(webkit_web_view_get_uri(view_)) : "";
    // The empty test matters when the window's own address had no readable origin: origin_ is then
    // empty too, and two empty texts would count as equal.
    if (current.empty() || current != origin_) {
        webkit_script_message_reply_return_error_message(reply,
                                                         "The bridge is not available to this page");
        return TRUE;
    }

    std::string method;
    json args = json::array();
    {
        gchar* text = jsc_value_to_json(value, 0);
        // Parsing without exceptions gives a discarded value for bad text, which is not an object.
        // The method name then stays empty and the call is refused below.
        json message = json::parse(text ? text : "", nullptr, false);
        g_free(text);
        if (message.is_object() && message.contains("method") && message["method"].is_string())
            method = message["method"].get<std::string>();
        if (message.is_object() && message.contains("args")) args = message["args"];
    }
    // The page can post to the handler directly, without the injected functions, so the name is
    // checked against the offered list again. bridge_ is set here, because build connects this
    // handler only for a window with a bridge.
    const auto offered = bridge_->methods();
    if (method.empty() || std::find(offered.begin(), offered.end(), method) == offered.end() ||
        !args.is_array()) {
        webkit_script_message_reply_return_error_message(reply, "Unknown bridge call");
        return TRUE;
    }

    // The reply is sent after this handler has returned, so it and the script context need
    // references of their own until then.
    auto* call = new BridgeCall{webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                {}, {}, false};
    // Each message gets its own thread, so calls can overlap and finish in another order than they
    // were posted; the bridge object must cope with that. The thread holds the bridge but not the
    // window, so a long call can outlast the window.
    std::thread([bridge = bridge_, method, args = std::move(args), call] {
        try {
            // Invalid UTF-8 in a result, such as an odd file name, is replaced by substitute
            // characters; the default handling would throw and reject the Promise of a call that
            // had succeeded.
            call->result_json = bridge->call(method, args)
                                    .dump(-1, ' ', false, json::error_handler_t::replace);
            call->ok = true;
        } catch (const std::exception& e) {
            call->error = e.what();
        } catch (...) {
            call->error = "The bridge call failed";
        }
        invoke_on_main([call] { deliver_reply(call); });
    }).detach();
    // TRUE tells WebKit that the message is handled, even though the reply follows later.
    return TRUE;
}

void WebWindow::deliver_reply(BridgeCall* call) {
    // Runs on the main thread. A null result stands for two cases, a failed call and a text that
    // could not be turned into a script value; ok tells them apart when the error message is
    // chosen.
    JSCValue* result = call->ok ? jsc_value_new_from_json(call->context, call->result_json.c_str())
                                : nullptr;
    if (result) {
        webkit_script_message_reply_return_value(call->reply, result);
        g_object_unref(result);
    } else {
        webkit_script_message_reply_return_error_message(
            call->reply, call->ok ? "The bridge result is not JSON" : call->error.c_str());
    }
    webkit_script_message_reply_unref(call->reply);
    g_object_unref(call->context);
    delete call;
}

DialogAnswer WebWindow::save_dialog(const std::string& directory, const std::string& save_filename,
                                    const std::vector<std::string>& file_types) {
    auto request = std::make_shared<DialogRequest>();
    auto answer = request->answer.get_future();
    // The task holds the window and the request, so both exist until it has run. Closing the
    // window in the meantime leads to the WindowError of show_save_dialog, not to a dangling
    // pointer.
    invoke_on_main([self = shared_from_this(), directory, save_filename, file_types, request] {
        self->show_save_dialog(directory, save_filename, file_types, request);
    });
    return wait_for(answer);
}

void WebWindow::show_save_dialog(const std::string& directory, const std::string& save_filename,
                                 const std::vector<std::string>& file_types,
                                 std::shared_ptr<DialogRequest> request) {
    if (!window_) {
        request->answered = true;
        request->answer.set_exception(
            std::make_exception_ptr(WindowError("The window has been closed")));
        return;
    }
    // The native dialog is not a widget owned by its parent: the reference made here is released
    // by the response handler below.
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Save", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!directory.empty()) gtk_file_chooser_set_current_folder(chooser, directory.c_str());
    gtk_file_chooser_set_current_name(chooser, save_filename.c_str());
    for (const std::string& text : file_types) {
        FileType type = parse_file_type(text);
        GtkFileFilter* filter = gtk_file_filter_new();
        // The user sees the whole filter text, patterns included; the parsed patterns only do the
        // matching. The chooser takes over the new filter, so it is not released here.
        gtk_file_filter_set_name(filter, text.c_str());
        for (const std::string& pattern : type.patterns)
            gtk_file_filter_add_pattern(filter, caseless_pattern(pattern).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }

    using Held = std::shared_ptr<DialogRequest>;
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
            DialogRequest& request = **static_cast<Held*>(data);
            if (!request.answered) {
                // Set before the dialog is released, because the release can free the signal data,
                // whose notify function would otherwise store a second result.
                request.answered = true;
                DialogAnswer answer;
                if (response == GTK_RESPONSE_ACCEPT) {
                    // Cancel, or a choice without a local path, leaves the answer at its first
                    // alternative, the empty one.
                    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(native))) {
                        answer = std::string(file);
                        g_free(file);
                    }
                }
                request.answer.set_value(std::move(answer));
            }
            g_object_unref(native);
        }),
        new Held(std::move(request)),
        +[](gpointer data, GClosure*) {
            // The dialog went away without an answer.
            Held* held = static_cast<Held*>(data);
            if (!(*held)->answered) {
                (*held)->answered = true;
                (*held)->answer.set_exception(
                    std::make_exception_ptr(WindowError("The Save dialog was closed")));
            }
            delete held;
        },
        GConnectFlags(0));
    // Returns at once. The answer comes later through the response signal, while the caller of
    // save_dialog waits on the future.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

json WebWindow::run_script(const std::string& function_body) {
    // The wait at the end does not turn the loop as wait_for does, so on the main thread it would
    // block for ever.
    if (on_main_thread()) throw WindowError("run_script must not be called on the main thread");
    auto result = std::make_shared<std::promise<json>>();
    auto answer = result->get_future();
    invoke_on_main([self = shared_from_this(), function_body, result] {
        if (!self->view_) {
            result->set_exception(std::make_exception_ptr(WindowError("The window has been closed")));
            return;
        }
        using Held = std::shared_ptr<std::promise<json>>;
        // Length -1 means a zero-terminated body, and the null world is the page's own, so the
        // script sees the page's globals.
        webkit_web_view_call_async_javascript_function(
            self->view_, function_body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* async, gpointer data) {
                // Takes back the boxed promise, so it is freed on every path out of the callback.
                std::unique_ptr<Held> held(static_cast<Held*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), async, &error);
                if (!value) {
                    (*held)->set_exception(std::make_exception_ptr(
                        WindowError(error ? error->message : "The script failed")));
                    if (error) g_error_free(error);
                    return;
                }
                json out;  // undefined and values without JSON form give null
                if (!jsc_value_is_undefined(value)) {
                    gchar* text = jsc_value_to_json(value, 0);
                    if (text) out = json::parse(text, nullptr, false);
                    g_free(text);
                    if (out.is_discarded()) out = nullptr;
                }
                g_object_unref(value);
                (*held)->set_value(std::move(out));
            },
            new Held(result));
    });
    return answer.get();
}

void WebWindow::load_url(const std::string& url) {
    // Does not wait for the load. The address is copied into the task because the caller may have
    // returned before it runs.
    invoke_on_main([self = shared_from_this(), url] {
        if (self->view_) webkit_web_view_load_uri(self->view_, url.c_str());
    });
}

}  // namespace

std::shared_ptr<Window> create_window(const WindowOptions& options) {
    static bool initialised = false;
    if (!initialised) {
        // GTK would otherwise switch the whole process to the user's locale
        // while other threads run; the program sets what it wants itself.
        gtk_disable_setlocale();
        // A failure leaves initialised false, so a later call tries again.
        if (!gtk_init_check(nullptr, nullptr)) throw WindowError("Cannot open a window: no display");
        main_thread = std::this_thread::get_id();
        initialised = true;
    }
    auto window = std::make_shared<WebWindow>(options);
    // Must follow make_shared, since build hands out weak references to the window. The window
    // joins the list only when it is complete.
    window->build(options);
    std::lock_guard lock(windows_mutex);
    open_windows.push_back(window);
    return window;
}

void start(bool debug) {
    // Works on a copy, so the lock is not held while the loop runs. The cast holds because
    // create_window puts only WebWindow objects into the list. Windows created later do not get
    // the inspector from this call.
    std::vector<std::shared_ptr<Window>> current = windows();
    if (current.empty()) return;
    if (debug)
        for (auto& window : current) static_cast<WebWindow&>(*window).enable_debugging();
    gtk_main();
}

std::vector<std::shared_ptr<Window>> windows() {
    std::lock_guard lock(windows_mutex);
    return open_windows;
}

}  // namespace qm::desktop
