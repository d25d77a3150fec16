// The real window under Xvfb: a render saved from the page's script through
// the bridge and the Save dialog (GTK's file chooser under wxWidgets),
// answered with xdotool; a preset and a GIF saved from the page; a clip
// chosen with the page's picker in the Open dialog and read in place; the page's
// selects as the web view draws them; the bridge refusing pages of other
// origins and posts that bypass it; scripts and many bridge calls; the
// locale; closing the window.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <tuple>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/desktop/x_display.h"
#include "tests/support/media.h"
#include "tests/support/process.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const fs::path SCREENSHOTS = QM_DESKTOP_SCREENSHOTS;

// The test host: the desktop start-up with a command pipe into the window.
class Host {
public:
    explicit Host(const fs::path& home, const std::map<std::string, std::string>& env = {})
        : home_(home) {
        ::signal(SIGPIPE, SIG_IGN);
        commands_ = dir_ / "commands";
        if (::mkfifo(commands_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        SpawnOptions options;
        options.env["HOME"] = home.string();
        options.env["DISPLAY"] = x_display();
        // A user locale other than "C", which the program must not let
        // change its number formats.
        options.env["LANG"] = "C.UTF-8";
        for (const auto& [name, value] : env) options.env[name] = value;
        options.unset_env = {"XDG_DATA_HOME", "LC_ALL", "LC_NUMERIC", "LC_CTYPE"};
        options.stdout_file = dir_ / "stdout.txt";
        options.stderr_file = dir_ / "stderr.txt";
        options.cwd = dir_.path();
        pid_ = spawn({QM_DESKTOP_TEST_HOST_PATH, "--commands", commands_.string()}, options);

        const auto deadline = std::chrono::steady_clock::now() + 90s;
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            if (wait_exit(pid_, 0ms)) {
                pid_ = -1;
                throw std::runtime_error("the host ended early: " + stderr_text());
            }
            std::istringstream out(read_file(dir_ / "stdout.txt"));
            for (std::string line; std::getline(out, line);)
                if (line.starts_with("PORT ")) port_ = std::stoi(line.substr(5));
            std::this_thread::sleep_for(100ms);
        }
        if (port_ == 0) throw std::runtime_error("the host did not start: " + stderr_text());
        // The host opens the pipe for reading once the window exists.
        while (writer_ < 0 && std::chrono::steady_clock::now() < deadline) {
            writer_ = ::open(commands_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer_ < 0) std::this_thread::sleep_for(50ms);
        }
        if (writer_ < 0) throw std::runtime_error("the host does not read its commands");
        ::fcntl(writer_, F_SETFL, 0);
    }
    ~Host() {
        if (writer_ >= 0) ::close(writer_);
        stop(pid_);
    }

    int port() const { return port_; }

    // Waits until the window shows the service's page, fully loaded.
    void wait_for_page(const std::string& origin) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        const json loaded = {origin, "complete"};
        json seen;
        while (std::chrono::steady_clock::now() < deadline) {
            seen = script("return [location.origin, document.readyState];");
            if (seen == loaded) return;
            std::this_thread::sleep_for(100ms);
        }
        throw std::runtime_error("the page did not load: " + seen.dump() + " at " +
                                 script("return location.href;").dump() + "\n" + stderr_text());
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string stderr_text() const { return read_file(dir_ / "stderr.txt"); }

    // Sends a command; its id.
    int send(json command) {
        command["id"] = ++last_id_;
        const std::string line = command.dump() + "\n";
        if (::write(writer_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("cannot write to the host");
        return last_id_;
    }

    // The reply to a command, once it has come.
    std::optional<json> reply(int id, std::chrono::seconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            std::istringstream out(read_file(dir_ / "stdout.txt"));
            for (std::string line; std::getline(out, line);) {
                json reply = json::parse(line, nullptr, false);
                if (reply.is_object() && reply.value("id", 0) == id) return reply;
            }
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    // Runs a command and answers its reply (the test fails when the command
    // does not answer).
    json command(const json& command, std::chrono::seconds timeout = 60s) {
        auto answer = reply(send(command), timeout);
        if (!answer) throw std::runtime_error("no answer to " + command.dump());
        return *answer;
    }

    // Runs an async function body in the page; its value (the test fails
    // when the script throws or does not answer).
    json script(const std::string& body, std::chrono::seconds timeout = 60s) {
        const json answer = command({{"op", "script"}, {"body", body}}, timeout);
        if (!answer.at("ok").get<bool>())
            throw std::runtime_error("script failed: " + answer.at("error").get<std::string>());
        return answer.at("value");
    }

    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto status = wait_exit(pid_, timeout);
        if (status) pid_ = -1;
        return status;
    }

private:
    TempDir dir_;
    fs::path home_;
    fs::path commands_;
    pid_t pid_ = -1;
    int port_ = 0;
    int writer_ = -1;
    int last_id_ = 0;
};

std::string save_call(const std::string& job_id) {
    return "return await window.quivermark.save_output(" + json(job_id).dump() + ");";
}

// Waits for the Save dialog and gives it keys: select the proposed name,
// type text (when given), then press the final key.
void answer_dialog(const std::optional<std::string>& typed, const std::string& final_key,
                   const std::string& screenshot_name = "") {
    const std::string display = x_display();
    auto dialog = wait_for_window(display, "Save", 60s);
    ASSERT_TRUE(dialog) << "no Save dialog appeared";
    std::this_thread::sleep_for(700ms);  // let it settle and focus its name field
    const std::string id = std::to_string(*dialog);
    ASSERT_EQ(xdotool(display, {"windowfocus", "--sync", id}), 0);
    if (typed) {
        ASSERT_EQ(xdotool(display, {"key", "--clearmodifiers", "ctrl+a"}), 0);
        ASSERT_EQ(xdotool(display, {"type", "--delay", "30", *typed}), 0);
    }
    if (!screenshot_name.empty()) screenshot(display, SCREENSHOTS / screenshot_name);
    ASSERT_EQ(xdotool(display, {"key", final_key}), 0);
}

class DesktopWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        media_ = new TempDir;
        make_clip(*media_ / "clip.mp4", {.width = 96, .height = 64, .frames = 12});
    }
    static void TearDownTestSuite() {
        delete media_;
        media_ = nullptr;
    }

    // Uploads the clip and renders it through the host's service, in the
    // service's default format unless one is given; the job id.
    static std::string render(int port, const std::string& filename,
                              const std::string& format = "") {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(120s);
        auto uploaded = client.Post(
            "/upload", httplib::MultipartFormDataItems{
                           {"video", read_file(*media_ / "clip.mp4"), filename, "video/mp4"}});
        if (!uploaded || uploaded->status != 200) throw std::runtime_error("upload failed");
        const std::string upload_id = json::parse(uploaded->body).at("upload_id");
        json body = {{"upload_id", upload_id}};
        if (!format.empty()) body["format"] = format;
        auto started = client.Post("/process", body.dump(), "application/json");
        if (!started || started->status != 200) throw std::runtime_error("process failed");
        const std::string job_id = json::parse(started->body).at("job_id");
        const auto deadline = std::chrono::steady_clock::now() + 300s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto status = client.Get("/status/" + job_id);
            if (status && json::parse(status->body).at("status") == "complete") return job_id;
            if (status && json::parse(status->body).at("status") == "error")
                throw std::runtime_error("render failed: " + status->body);
            std::this_thread::sleep_for(200ms);
        }
        throw std::runtime_error("render did not finish");
    }

    static TempDir* media_;
};
TempDir* DesktopWindow::media_ = nullptr;

// A home folder whose prefs.json names ~/Movies as the last save folder.
struct SavingHome {
    TempDir dir;
    fs::path home = dir / "home";
    fs::path movies = home / "Movies";
    fs::path data = home / ".local" / "share" / "Quivermark";

    SavingHome() {
        fs::create_directories(movies);
        fs::create_directories(data);
        write_file(data / "prefs.json", "{\"last_save_dir\": \"" + movies.string() + "\"}");
    }
};

TEST_F(DesktopWindow, SavesThroughTheBridgeAndTheSaveDialog) {
    const SavingHome saving;
    const fs::path &home = saving.home, &movies = saving.movies, &data = saving.data;

    Host host(home);
    host.wait_for_page(host.origin());
    // The bridge is there from the start of the page.
    EXPECT_EQ(host.script("return [typeof window.quivermark.save_output,"
                          " typeof window.quivermark.reveal];"),
              json({"function", "function"}));
    EXPECT_EQ(host.script(save_call("no-such-job")),
              json({{"ok", false}, {"error", "Job not found"}}));

    const std::string job_id = render(host.port(), "myclip.mov");
    const fs::path output = data / "outputs" / (job_id + "_lineboil.mp4");
    ASSERT_TRUE(fs::exists(output));

    // Saved under a typed name in the remembered folder, where the dialog
    // opens; ".mp4" is added to a name that lacks it.
    int save = host.send({{"op", "script"}, {"body", save_call(job_id)}});
    answer_dialog("take one.mov", "Return", "save_dialog.png");
    auto saved = host.reply(save, 60s);
    ASSERT_TRUE(saved);
    const fs::path destination = movies / "take one.mov.mp4";
    EXPECT_EQ(*saved, json({{"id", save}, {"ok", true},
                            {"value", {{"ok", true}, {"path", destination.string()}}}}));
    EXPECT_EQ(read_file(destination), read_file(output));
    EXPECT_EQ(read_file(data / "prefs.json"),
              "{\"last_save_dir\": \"" + movies.string() + "\"}");

    // Dismissing the dialog is a cancellation; nothing else changes.
    save = host.send({{"op", "script"}, {"body", save_call(job_id)}});
    answer_dialog(std::nullopt, "Escape");
    saved = host.reply(save, 60s);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("value"), json({{"ok", false}, {"error", "cancelled"}}));
    EXPECT_EQ(std::distance(fs::directory_iterator(movies), fs::directory_iterator()), 1);

    // Accepting the proposed name as it stands saves under the job's save name.
    save = host.send({{"op", "script"}, {"body", save_call(job_id)}});
    answer_dialog(std::nullopt, "Return");
    saved = host.reply(save, 60s);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->at("value"),
              json({{"ok", true}, {"path", (movies / "myclip_boiled.mp4").string()}}));

    // The window closes like any other: the program ends with status 0.
    auto window = wait_for_window(x_display(), "Quivermark", 10s);
    ASSERT_TRUE(window);
    ASSERT_TRUE(close_window(x_display(), *window));
    EXPECT_EQ(host.wait(30s), 0);
}

// The page's own workflow: Process Video, then Download Result through the
// bridge and the dialog, and the saved row; a dismissed dialog stays quiet.
TEST_F(DesktopWindow, ThePageSavesThroughTheBridge) {
    const SavingHome saving;
    const fs::path &home = saving.home, &movies = saving.movies;
    Host host(home);
    host.wait_for_page(host.origin());

    // An upload made over HTTP stands in for the file picker.
    httplib::Client client("127.0.0.1", host.port());
    client.set_read_timeout(120s);
    auto uploaded = client.Post(
        "/upload", httplib::MultipartFormDataItems{
                       {"video", read_file(*media_ / "clip.mp4"), "scene.mp4", "video/mp4"}});
    ASSERT_TRUE(uploaded && uploaded->status == 200);
    const std::string upload_id = json::parse(uploaded->body).at("upload_id");
    host.script("uploadId = " + json(upload_id).dump() +
                "; const b = document.getElementById('processBtn');"
                " b.disabled = false; b.click();");
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (host.script("return getComputedStyle(document.getElementById('downloadBtn')).display;") ==
               "none" &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(300ms);

    const std::string saved_row =
        "const row = document.getElementById('savedRow');"
        "return [getComputedStyle(row).display, document.getElementById('savedPath').textContent,"
        "        document.getElementById('downloadBtn').textContent];";
    host.script("document.getElementById('downloadBtn').click();");
    answer_dialog(std::nullopt, "Escape");
    std::this_thread::sleep_for(1s);
    json row = host.script(saved_row);
    EXPECT_EQ(row[0], "none");
    EXPECT_EQ(row[2], "Download Result");
    EXPECT_TRUE(fs::is_empty(movies));

    host.script("document.getElementById('downloadBtn').click();");
    answer_dialog("from the page", "Return");
    const fs::path destination = movies / "from the page.mp4";
    for (auto until = std::chrono::steady_clock::now() + 60s;
         host.script(saved_row)[0] == "none" && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(200ms);
    row = host.script(saved_row);
    EXPECT_EQ(row[1], "Saved to " + destination.string());
    EXPECT_EQ(row[2], "Download Result");
    EXPECT_TRUE(fs::is_regular_file(destination));
    EXPECT_FALSE(fs::exists(home / "Downloads"));  // not the fallback
}

// Save Preset in the window: the bridge's Save dialog writes the page's
// settings where the user says. A GIF render is saved under its own name.
TEST_F(DesktopWindow, ThePageSavesPresetsAndGifsThroughTheSaveDialog) {
    const SavingHome saving;
    const fs::path &home = saving.home, &movies = saving.movies, &data = saving.data;
    Host host(home);
    host.wait_for_page(host.origin());

    host.script(
        "const set = (id, value) => { const c = document.getElementById(id); c.value = value;"
        "  c.dispatchEvent(new Event(c.tagName === 'SELECT' ? 'change' : 'input')); };"
        "set('shift', '7'); set('noiseType', 'static'); set('formatSelect', 'gif');"
        "document.getElementById('savePresetBtn').click();");
    answer_dialog("my look", "Return", "preset_save_dialog.png");
    const fs::path preset = movies / "my look.json";
    const std::string notice = "return document.getElementById('presetNotice').textContent;";
    for (auto until = std::chrono::steady_clock::now() + 60s;
         host.script(notice) == "" && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host.script(notice), "Preset saved to " + preset.string());
    const json saved = json::parse(read_file(preset));
    EXPECT_EQ(saved, json({{"shift", "7"}, {"region", "6"}, {"random", "0.8"}, {"hold", "2"},
                           {"variations", "4"}, {"edge_weight", "0.6"}, {"edge_sens", "0.7"},
                           {"chunkiness", "0.7"}, {"wave_type", "noise"}, {"ca_red", "0"},
                           {"ca_green", "0"}, {"ca_blue", "0"}, {"ca_blur", "0"},
                           {"noise_type", "static"}, {"noise_intensity", "0"}, {"noise_size", "1"},
                           {"noise_speed", "1"}, {"noise_random", "1"}, {"relative_sizes", false},
                           {"boil_rate", "0"}, {"seed", "42"}, {"loop_frames", "0"},
                           {"format", "gif"}, {"fps", 15}, {"size", 480}}));
    // The folder of the renders stays the remembered one.
    EXPECT_EQ(read_file(data / "prefs.json"), "{\"last_save_dir\": \"" + movies.string() + "\"}");

    // The Save dialog of a GIF proposes the GIF's name (and its file type).
    const std::string job_id = render(host.port(), "loop.mp4", "gif");
    const int save = host.send({{"op", "script"}, {"body", save_call(job_id)}});
    answer_dialog(std::nullopt, "Return", "gif_save_dialog.png");
    const auto answer = host.reply(save, 60s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->at("value"),
              json({{"ok", true}, {"path", (movies / "loop_boiled.gif").string()}}));
    EXPECT_EQ(read_file(movies / "loop_boiled.gif"),
              read_file(data / "outputs" / (job_id + "_lineboil.gif")));
}

// The page's file picker in the window is the Open dialog: the chosen clip is
// read where it lies, not copied into the uploads and not held to the upload
// limit, which the same clip sent to /upload meets. Dismissing the dialog
// changes nothing.
TEST_F(DesktopWindow, ThePickerOpensAClipInPlaceThroughTheOpenDialog) {
    TempDir dir;
    const fs::path home = dir / "home", films = home / "Films";
    const fs::path uploads = home / ".local" / "share" / "Quivermark" / "uploads";
    fs::create_directories(films);
    const fs::path clip = films / "big take.mkv";
    make_clip(clip, {.width = 640, .height = 480, .frames = 80, .pattern = "testsrc2", .codec = "ffv1"});
    ASSERT_GT(fs::file_size(clip), 1u << 20);
    const std::string bytes = read_file(clip);
    Host host(home, {{"QM_MAX_UPLOAD_MB", "1"}});
    host.wait_for_page(host.origin());
    for (auto until = std::chrono::steady_clock::now() + 30s;
         host.script("return isDesktop;") != true && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);

    httplib::Client client("127.0.0.1", host.port());
    client.set_read_timeout(60s);
    auto refused = client.Post("/upload", httplib::MultipartFormDataItems{
                                              {"video", bytes, "big take.mkv", "video/x-matroska"}});
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);

    const std::string display = x_display();
    const auto open_dialog = [&] {
        host.script("document.getElementById('dropZone').click();");
        auto dialog = wait_for_window(display, "Open", 60s);
        if (!dialog) throw std::runtime_error("no Open dialog appeared");
        std::this_thread::sleep_for(700ms);  // let it settle
        if (xdotool(display, {"windowfocus", "--sync", std::to_string(*dialog)}) != 0)
            throw std::runtime_error("cannot focus the Open dialog");
    };
    const std::string shown =
        "const $ = (id) => document.getElementById(id);"
        "return {name: $('fileName').textContent, uploadId, frames: totalFrames,"
        "  loading: $('dropZone').classList.contains('loading'), error: $('uploadError').hidden,"
        "  preview: $('originalImg').src.startsWith('data:image/')};";

    open_dialog();
    ASSERT_EQ(xdotool(display, {"key", "--clearmodifiers", "ctrl+l"}), 0);
    ASSERT_EQ(xdotool(display, {"type", "--delay", "30", clip.string()}), 0);
    screenshot(display, SCREENSHOTS / "open_dialog.png");
    ASSERT_EQ(xdotool(display, {"key", "Return"}), 0);
    json page;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms)) {
        page = host.script(shown);
        if (page["preview"] == true && page["loading"] == false) break;
    }
    EXPECT_EQ(page["name"], "big take.mkv");
    EXPECT_EQ(page["frames"], 80);
    EXPECT_EQ(page["error"], true);
    ASSERT_EQ(page["preview"], true) << page;
    const std::string upload_id = page["uploadId"];
    EXPECT_TRUE(fs::is_empty(uploads));
    EXPECT_EQ(read_file(clip), bytes);
    auto preview = client.Get(("/preview?frame=79&upload_id=" + upload_id).c_str());
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->status, 200);

    // Dismissed: the clip, its name and the uploads stay as they were.
    open_dialog();
    ASSERT_EQ(xdotool(display, {"key", "Escape"}), 0);
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !find_windows(display, "Open").empty() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(find_windows(display, "Open").empty());
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(host.script(shown), page);
    EXPECT_TRUE(fs::is_empty(uploads));
}

// The page's keys in the web view: the toggles, the strip, the values
// between keys and the keyboard, as in a browser.
TEST_F(DesktopWindow, ThePageKeysSettingsOverTheClip) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    Host host(home);
    host.wait_for_page(host.origin());

    // Without a clip the frame slider runs from 0 to 100.
    const json state = host.script(
        "const $ = (id) => document.getElementById(id);"
        "const set = (id, value) => { $(id).value = value;"
        "  $(id).dispatchEvent(new Event('input')); };"
        "set('frameSlider', '0'); set('shift', '2'); $('key-shift').click();"
        "set('frameSlider', '100'); $('key-shift').click(); set('shift', '10');"
        "set('frameSlider', '50');"
        "const between = [$('shift').value, $('shiftVal').textContent,"
        "  $('key-shift').getAttribute('aria-pressed'), $('keyEase').disabled];"
        "document.dispatchEvent(new KeyboardEvent('keydown', {key: ']', bubbles: true}));"
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "return {between, after: [$('frameSlider').value, $('shiftVal').textContent,"
        "  $('key-shift').getAttribute('aria-pressed'), $('keyEase').disabled],"
        "  strip: [...$('keyStrip').querySelectorAll('.key')].map((k) =>"
        "    k.dataset.setting + '@' + k.dataset.frame),"
        "  toggle: getComputedStyle($('key-shift'), '::before').backgroundColor};");
    EXPECT_EQ(state.at("between"), json({"6", "6", "false", true}));
    EXPECT_EQ(state.at("after"), json({"100", "10", "true", false}));
    EXPECT_EQ(state.at("strip"), json({"shift@0", "shift@100"}));
    EXPECT_EQ(state.at("toggle"), "rgb(232, 184, 74)");  // filled at a frame with a key
}

// WCAG's relative luminance of an sRGB colour given as B, G, R.
double luminance(const cv::Vec3b& bgr) {
    auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(bgr[2]) + 0.7152 * channel(bgr[1]) + 0.0722 * channel(bgr[0]);
}

double contrast(const cv::Vec3b& a, const cv::Vec3b& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The web view draws the page's selects with the page's own dark box and
// light text, not the platform theme's light box: the text stands out from
// the box at a contrast of at least 4.5:1.
TEST_F(DesktopWindow, SelectsAreDrawnByThePageAndReadable) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    Host host(home);
    host.wait_for_page(host.origin());

    // A marker in a colour the page never uses, in the view's top left
    // corner, gives the view's place on the screen.
    const json boxes = host.script(
        "const marker = document.createElement('div');"
        "marker.style.cssText = 'position: fixed; left: 0; top: 0; width: 6px; height: 6px;"
        "  background: #ff00ff; z-index: 10';"
        "document.body.appendChild(marker);"
        "document.getElementById('noiseType').value = 'grain_medium';"
        "for (const id of ['waveType', 'noiseType', 'formatSelect'])"
        "  document.getElementById(id).scrollIntoView({block: 'nearest'});"
        "await document.fonts.ready;"
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
        "return {ratio: window.devicePixelRatio, height: window.innerHeight,"
        "  selects: ['waveType', 'noiseType', 'formatSelect'].map((id) => {"
        "    const r = document.getElementById(id).getBoundingClientRect();"
        "    return [id, Math.round(r.left), Math.round(r.top), Math.round(r.width),"
        "            Math.round(r.height)]; })};");
    ASSERT_EQ(boxes.at("ratio"), 1);
    std::this_thread::sleep_for(500ms);  // the frame reaches the screen
    const fs::path png = SCREENSHOTS / "page_selects.png";
    ASSERT_TRUE(screenshot(x_display(), png));
    const cv::Mat screen = cv::imread(png.string(), cv::IMREAD_COLOR);
    ASSERT_FALSE(screen.empty());

    std::optional<cv::Point> origin;
    for (int y = 0; y < screen.rows && !origin; ++y)
        for (int x = 0; x < screen.cols && !origin; ++x)
            if (screen.at<cv::Vec3b>(y, x) == cv::Vec3b(255, 0, 255)) origin = cv::Point(x, y);
    ASSERT_TRUE(origin) << "the marker is not on the screen";

    for (const json& box : boxes.at("selects")) {
        const std::string id = box[0];
        SCOPED_TRACE(id);
        const int left = box[1], top = box[2], width = box[3], height = box[4];
        ASSERT_LE(top + height, boxes.at("height").get<int>()) << "the select is out of view";
        // The text area: inside the border, left of the arrow.
        const cv::Rect text_area(origin->x + left + 2, origin->y + top + 2, width - 32, height - 4);
        ASSERT_TRUE((text_area & cv::Rect(0, 0, screen.cols, screen.rows)) == text_area);
        const cv::Mat area = screen(text_area);
        cv::imwrite((SCREENSHOTS / ("select_" + id + ".png")).string(), area);

        // The box is the most frequent colour; the text's colour is the one
        // that stands out from it most.
        std::map<std::tuple<int, int, int>, int> counts;
        for (int y = 0; y < area.rows; ++y)
            for (int x = 0; x < area.cols; ++x) {
                const cv::Vec3b c = area.at<cv::Vec3b>(y, x);
                ++counts[{c[0], c[1], c[2]}];
            }
        const auto most = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
            return a.second < b.second;
        });
        const auto [b, g, r] = most->first;
        const cv::Vec3b background(b, g, r);
        double best = 1;
        for (const auto& [colour, count] : counts) {
            const auto [cb, cg, cr] = colour;
            best = std::max(best, contrast(background, cv::Vec3b(cb, cg, cr)));
        }
        // The page's select box, #1a0f0a.
        EXPECT_NEAR(r, 0x1a, 6);
        EXPECT_NEAR(g, 0x0f, 6);
        EXPECT_NEAR(b, 0x0a, 6);
        EXPECT_GE(best, 4.5) << "text against its box";
        RecordProperty("contrast_" + id, std::to_string(best));
        std::cout << id << ": box " << r << "," << g << "," << b << ", text contrast " << best
                  << ":1" << std::endl;
    }
}

// A post straight to the message handler, as a page could make it without
// the bridge's script: the answer arrives through the settle function that
// the bridge's script would have defined, here the page's own.
const std::string DIRECT_POST =
    "try {"
    "  return await new Promise((resolve, reject) => {"
    "    if (typeof window.__quivermarkSettle !== 'function')"
    "      window.__quivermarkSettle ="
    "          (id, ok, value) => ok ? resolve(value) : reject(new Error(value));"
    "    window.quivermarkNative.postMessage(JSON.stringify("
    "        {key: 'guessed', id: 1, method: 'save_output', args: ['x']}));"
    "    setTimeout(() => resolve('no answer'), 5000);"
    "  });"
    "} catch (e) { return 'refused: ' + e.message; }";

TEST_F(DesktopWindow, PagesOfOtherOriginsCannotReachTheBridge) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    Host host(home);
    host.wait_for_page(host.origin());
    ASSERT_EQ(host.script("return typeof window.quivermark;"), "object");

    // Our own page (or a frame of another origin inside it) posting past the
    // bridge's script, which alone knows the window's key: refused. The
    // refusal of call 1 is answered before the page's own first call, which
    // also has id 1, can be answered, and so it shows there.
    EXPECT_EQ(host.script("window.quivermarkNative.postMessage(JSON.stringify("
                          "    {key: 'guessed', id: 1, method: 'reveal', args: ['']}));"
                          "try { return await window.quivermark.reveal(''); }"
                          "catch (e) { return 'refused: ' + e.message; }"),
              "refused: The bridge is not available to this page");

    // The same service under another host name is another origin.
    const std::string elsewhere = "http://localhost:" + std::to_string(host.port()) + "/";
    host.send({{"op", "load"}, {"url", elsewhere}});
    host.wait_for_page("http://localhost:" + std::to_string(host.port()));

    EXPECT_EQ(host.script("return typeof window.quivermark;"), "undefined");
    EXPECT_EQ(host.script(DIRECT_POST), "refused: The bridge is not available to this page");
    EXPECT_TRUE(find_windows(x_display(), "Save").empty());
}

// What run_script answers, the bridge's answers and refusals, many calls at
// once, the time of a call and its answer, and the locale of the program.
TEST_F(DesktopWindow, ScriptsAndBridgeCallsAnswerFaithfully) {
    TempDir dir;
    const fs::path home = dir / "home";
    fs::create_directories(home);
    Host host(home);
    host.wait_for_page(host.origin());

    struct Case {
        std::string body;
        json value;         // the answer when it succeeds
        std::string error;  // else the start of the error
    };
    const std::vector<Case> cases = {
        {"return 'quote \" backslash \\\\ line\\n \u00e9 \u2028';",
         "quote \" backslash \\ line\n \u00e9 \u2028", ""},
        {"return {a: [1, 2.5, null], b: true};", {{"a", {1, 2.5, nullptr}}, {"b", true}}, ""},
        {"return undefined;", nullptr, ""},
        {"return () => 1;", nullptr, ""},
        {"const o = {}; o.o = o; return o;", nullptr, ""},
        {"return await new Promise((r) => setTimeout(() => r('later'), 200));", "later", ""},
        {"throw new TypeError('bad input');", nullptr, "TypeError: bad input"},
        {"await Promise.reject(new Error('rejected'));", nullptr, "Error: rejected"},
        {"return (;", nullptr, "SyntaxError"},
        // A method's exception rejects the page's Promise with its message.
        {"try { await window.quivermark.reveal(); return 'resolved'; }"
         " catch (e) { return [e instanceof Error, e.message]; }",
         {true, "reveal takes one text argument"}, ""},
        {"return await window.quivermark.reveal('');", {{"ok", true}}, ""},
    };
    for (const Case& c : cases) {
        const json answer = host.command({{"op", "script"}, {"body", c.body}});
        if (c.error.empty()) {
            EXPECT_EQ(answer.at("ok"), true) << c.body << " " << answer;
            EXPECT_EQ(answer.value("value", json("missing")), c.value) << c.body;
        } else {
            EXPECT_EQ(answer.at("ok"), false) << c.body << " " << answer;
            EXPECT_TRUE(answer.value("error", "").starts_with(c.error)) << c.body << " " << answer;
        }
    }

    // Calls of different methods at once each get their own answer, however
    // the worker threads finish.
    const json mixed = host.script(
        "const calls = [];"
        "for (let i = 0; i < 60; ++i)"
        "  calls.push(i % 2 ? window.quivermark.reveal('')"
        "                   : window.quivermark.save_output('none'));"
        "return await Promise.all(calls);");
    ASSERT_EQ(mixed.size(), 60u);
    for (std::size_t i = 0; i < mixed.size(); ++i)
        EXPECT_EQ(mixed[i], i % 2 ? json({{"ok", true}})
                                  : json({{"ok", false}, {"error", "Job not found"}}))
            << i;

    // The round trip of a trivial call, one after the other: 5 batches of
    // 100. A measurement to report, not a limit.
    const json batches = host.script(
        "const times = [];"
        "for (let b = 0; b < 5; ++b) {"
        "  const start = performance.now();"
        "  for (let i = 0; i < 100; ++i) {"
        "    const answer = await window.quivermark.reveal('');"
        "    if (!answer || answer.ok !== true) throw new Error('wrong answer');"
        "  }"
        "  times.push((performance.now() - start) / 100);"
        "}"
        "return times;");
    ASSERT_EQ(batches.size(), 5u);
    std::vector<double> times = batches.get<std::vector<double>>();
    std::sort(times.begin(), times.end());
    std::cout << "bridge round trip, median of 5 batches of 100 calls: " << times[2] << " ms"
              << std::endl;
    RecordProperty("bridge_round_trip_ms", std::to_string(times[2]));

    // The window's toolkit has left the numbers in the "C" locale while the
    // characters follow the user's.
    EXPECT_EQ(host.command({{"op", "locale"}}).at("value"),
              json({{"numeric", "C"}, {"ctype", "C.UTF-8"}}));
}

}  // namespace
}  // namespace qm::test
