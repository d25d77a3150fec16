// The service's configuration: built once at start-up by the program that
// hosts the service, then passed to it and only read.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace qm {

// Target length in seconds of the looping clip made from an uploaded GIF.
inline constexpr double DEFAULT_GIF_DURATION = 5.0;

// What the previews may keep in memory between requests (decoded frames and
// what is made from them), unless QM_PREVIEW_CACHE_MB says otherwise.
inline constexpr std::size_t DEFAULT_PREVIEW_CACHE_MB = 512;

// The largest upload in mebibytes unless QM_MAX_UPLOAD_MB says otherwise
// (500 MiB, 524,288,000 bytes).
inline constexpr std::size_t DEFAULT_MAX_UPLOAD_MB = 500;

// Renders that run at once when QM_MAX_RENDERS does not say: one per seven
// processors, at least one (1 on up to 13 processors, 2 on 14 to 20, 4 on
// 32). One 1080p render keeps most of seven processors or more busy by
// itself (a decoder, up to six chain threads, an encoder with threads of its
// own): 16.7 s of processor time in 1.68 s on 15 processors. Side by side
// they share the processors, so more renders at once finish no sooner in all
// and each later, and add their memory: a 1080p render peaks at about 1.2 GB
// with its encoder (about 320 MB of its own and 890 MB the encoder's), a 4K
// one at about 4 GB (1.0 and 3.0 GB). Measured on 15 processors with eight
// 1080p renders queued: two at once peaked at 2.4 GB for the service and its
// encoders, three at once at 3.5 GB, all eight done 6 % sooner and the
// first 32 % later.
int default_max_renders(unsigned processors);
int default_max_renders();

// The records database's name in the data folder.
inline constexpr const char* RECORDS_FILE_NAME = "quivermark.db";

// Renders that may wait for their turn; /process refuses more.
inline constexpr std::size_t DEFAULT_MAX_QUEUED = 100;

// Days an upload or a render is kept after it was last used, unless
// QM_KEEP_DAYS says otherwise (0 keeps them for good).
inline constexpr int DEFAULT_KEEP_DAYS = 14;

// Previews that decode and run the chain at once (the others wait their
// turn): one per processor, at least two and at most four.
int default_preview_workers(unsigned processors);
int default_preview_workers();

struct ServiceConfig {
    std::filesystem::path upload_folder;  // stored uploads and received GIFs
    std::filesystem::path output_folder;  // renders and their temporary files
    // The database that keeps the uploads and jobs over restarts
    // (quivermark.db in the data folder); none keeps them in memory only.
    std::optional<std::filesystem::path> records_file;
    bool desktop_mode = false;            // inside the desktop window
    std::optional<std::string> ffmpeg_path;  // the encoder found at start-up
    // The page served at "/": this file when the installation has one, else
    // the page compiled into the service.
    std::optional<std::filesystem::path> page_file;
    // The page's script modules served at /js/<name>: the file of that name
    // in this folder when the installation has one, else the module compiled
    // into the service. Only the compiled modules' names are served.
    std::optional<std::filesystem::path> script_folder;
    // The headings' bold face (EB Garamond, weight 700), when installed.
    std::optional<std::filesystem::path> heading_font;
    std::string host = "0.0.0.0";
    int port = 5050;  // 0 picks a free port
    double gif_duration = DEFAULT_GIF_DURATION;
    std::size_t preview_cache_bytes = DEFAULT_PREVIEW_CACHE_MB << 20;  // 0: keep nothing
    // The largest request body, and so the largest upload (an unpacked
    // image sequence too); 413 above it.
    std::size_t max_upload_bytes = DEFAULT_MAX_UPLOAD_MB << 20;
    // Render jobs that run at once; later ones wait in arrival order, at
    // most max_queued of them.
    int max_renders = default_max_renders();
    std::size_t max_queued = DEFAULT_MAX_QUEUED;
    // Uploads and renders not used for this many days are removed at
    // start-up and every hour; 0 keeps them.
    int keep_days = DEFAULT_KEEP_DAYS;
    int preview_workers = default_preview_workers();
};

// The EB Garamond bold face: the installation's own,
// <share>/fonts/EBGaramond12-Bold.otf (in the Debian package a link to the
// file of fonts-ebgaramond), else that of Debian's fonts-ebgaramond when it is
// installed; without either the headings fall back to the page's other faces.
std::optional<std::filesystem::path> find_heading_font(
    const std::optional<std::filesystem::path>& installed_share);

// The standalone configuration: locates the encoder and prints its start-up
// line on standard error, and locates the page's files and the heading face.
// Run from an install prefix (platform::installed_share_dir), the page is
// <share>/index.html when present, its modules those of <share>/js, and the
// folders are in the user's data folder, the desktop program's; run from
// anywhere else (the build tree), the page and its modules are the compiled
// ones and the folders are beside the program. The records database,
// RECORDS_FILE_NAME, is beside the folders. The folders are created when
// the service starts. Hosts change what they need before starting the
// service.
ServiceConfig default_service_config();

// The preview cache budget in bytes for a value of QM_PREVIEW_CACHE_MB (whole
// mebibytes, 0 to keep nothing): the default when there is none, and nothing
// when the value is not a whole number of mebibytes.
std::optional<std::size_t> preview_cache_bytes_from(const char* megabytes);

// The upload limit in bytes for a value of QM_MAX_UPLOAD_MB (a whole number
// of mebibytes, 1 or more): the default when there is none, nothing when the
// value is not one.
std::optional<std::size_t> max_upload_bytes_from(const char* megabytes);

// The renders at once for a value of QM_MAX_RENDERS (a whole number, 1 or
// more): the default when there is none, nothing when the value is not one.
std::optional<int> max_renders_from(const char* renders);

// The days to keep unused files for a value of QM_KEEP_DAYS (a whole number,
// 0 to keep them for good): the default when there is none, nothing when the
// value is not one.
std::optional<int> keep_days_from(const char* days);

}  // namespace qm
