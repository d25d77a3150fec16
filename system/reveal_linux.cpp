// Revealing a file on Linux: the file manager's ShowItems call over D-Bus,
// else the containing folder through xdg-open.
#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "system/child_process.h"
#include "system/platform.h"

namespace qm::platform {
namespace fs = std::filesystem;
namespace {

// How long the file manager may take to answer before the request is left to
// it. A file manager started by xdg-open may stay in the foreground for as
// long as its window is open.
constexpr int DBUS_TIMEOUT_MS = 3000;
constexpr auto HELPER_WAIT = std::chrono::seconds(10);

// The session bus address, only when one is configured. GIO would otherwise
// try to launch a bus of its own, which may hang without a desktop session.
std::optional<std::string> session_bus_address() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
        return std::string(address);
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::error_code ec;
        fs::path socket = fs::path(runtime) / "bus";
        if (fs::is_socket(socket, ec)) {
            gchar* escaped = g_dbus_address_escape_value(socket.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return std::nullopt;
}

// org.freedesktop.FileManager1.ShowItems(["file://..."], ""): the file
// manager opens the folder with the item selected. False when no file manager
// took the request.
bool show_items_over_dbus(const fs::path& path) {
    std::optional<std::string> address = session_bus_address();
    if (!address) return false;

    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (!uri) return false;
    std::unique_ptr<gchar, decltype(&g_free)> uri_owner(uri, &g_free);

    GError* error = nullptr;
    // A private connection: a shared bus connection would end the whole
    // process if the bus went away.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) {
        g_clear_error(&error);
        return false;
    }
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, DBUS_TIMEOUT_MS, nullptr, &error);
    bool shown = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return shown;
}

}  // namespace

void reveal_file(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = path;
    if (show_items_over_dbus(absolute)) return;
    fs::path folder = absolute.parent_path();
    if (folder.empty()) folder = "/";
    try {
        ChildCommand command{"xdg-open", {folder.string()}, true, ChildOutput::Inherit};
        wait_child_for(start_child(command), HELPER_WAIT);
    } catch (const std::exception&) {
        // Not installed or not runnable: nothing is shown.
    }
}

}  // namespace qm::platform
