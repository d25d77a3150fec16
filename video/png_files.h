// A render's frames written as numbered PNG files in-process: libavcodec's
// PNG encoder at ffmpeg's defaults (the files "ffmpeg -c:v png" makes of the
// same frames, byte for byte), on threads of their own, so that the frames
// are encoded side by side while the chain makes the next ones.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

namespace qm {

// One frame of a size and kind (BGR, or BGRA kept as RGBA) into PNG bytes.
// `colour_filter`: a libavfilter graph the BGR frames go through before they
// are taken as RGB (colour_conversion's, for the colours a player shows);
// empty for none. Not safe to share between threads.
class PngEncoder {
public:
    PngEncoder(int width, int height, bool alpha, const std::string& colour_filter = {});
    ~PngEncoder();
    PngEncoder(const PngEncoder&) = delete;
    PngEncoder& operator=(const PngEncoder&) = delete;

    // The file's bytes. Throws std::runtime_error for a frame of another
    // size or kind, or when the encoder fails.
    std::vector<unsigned char> encode(const cv::Mat& frame);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

class PngFiles {
public:
    // Files in `folder`, each named by `pattern` (a printf pattern of one
    // number, as ffmpeg's image2 writer takes it: "frame_%05d.png"), of
    // frames as PngEncoder takes them. `threads`: the encoding threads, 0 for
    // one per processor as far as the frame size keeps memory bounded.
    PngFiles(std::filesystem::path folder, std::string pattern, int width, int height, bool alpha,
             std::string colour_filter = {}, int threads = 0);
    // Ends the threads; frames not yet written are not.
    ~PngFiles();
    PngFiles(const PngFiles&) = delete;
    PngFiles& operator=(const PngFiles&) = delete;

    // Hands the frame to be written as file `number`; waits while as many
    // frames wait as there are threads. Throws the failure of a frame
    // written before, if any: std::runtime_error naming its file, or
    // NoSpaceError.
    void write(long long number, cv::Mat frame);
    // Waits until every frame handed over is written; throws the first
    // failure as write() does.
    void finish();

    // The file name of frame `number`; throws std::invalid_argument when
    // the pattern holds no single number.
    static std::string file_name(const std::string& pattern, long long number);

private:
    void encode_frames();
    void rethrow_failure();

    const std::filesystem::path folder_;
    const std::string pattern_;
    const int width_;
    const int height_;
    const bool alpha_;
    const std::string colour_filter_;
    std::size_t capacity_ = 1;  // frames waiting, at most

    std::mutex mutex_;
    std::condition_variable writer_wait_;   // room to wait, or all written
    std::condition_variable encoder_wait_;  // a frame, or stopping
    std::deque<std::pair<long long, cv::Mat>> waiting_;
    std::size_t encoding_ = 0;  // frames being encoded or written
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::thread> threads_;
};

}  // namespace qm
