/*
 * Turns BGR or BGRA frames into numbered PNG files on a pool of threads. PngFiles::write queues a
 * frame, a thread running encode_frames takes it, and that thread's own PngEncoder makes the bytes
 * that write_file stores. The queue, the count of frames in hand, the stop flag and the first
 * failure are shared under one mutex. A thread's failure reaches the caller from a later write()
 * or finish(), so finish() must follow the last write(): the destructor drops what is still
 * queued.
 */
#include "video/png_files.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "system/disk.h"
#include "system/processors.h"
#include "video/av_error.h"
#include "video/encoder_input.h"

namespace qm {
namespace {

// Frames waiting or being written take at most about this much memory (at
// least one thread's): fifteen threads at 1080p with alpha, five at 4K.
constexpr double FRAMES_BYTES = 512.0 * 1024 * 1024;

// Writes the file whole; throws NoSpaceError for lack of room, else
// std::runtime_error naming the file.
void write_file(const std::filesystem::path& path, const std::vector<unsigned char>& bytes) {
    int error = 0;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) {
        error = errno;
    } else {
        // Cleared first, so that a short write which sets no errno is reported as EIO and not as
        // some older error.
        errno = 0;
        if (std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) error = errno ? errno : EIO;
        errno = 0;
        // Closing flushes the buffered bytes, so a full disk may show only here; an earlier write
        // error is kept over this one.
        if (std::fclose(file) != 0 && error == 0) error = errno ? errno : EIO;
    }
    if (error == 0) return;
    if (is_no_space_error(error)) throw NoSpaceError(path.parent_path());
    throw std::runtime_error("cannot write " + path.filename().string() + ": " + std::strerror(error));
}

}  // namespace

struct PngEncoder::Parts {
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::unique_ptr<EncoderPixels> colour;  // the colour filter, when there is one
    int width = 0;
    int height = 0;
    bool alpha = false;
    long long pts = 0;

    // Also runs when the PngEncoder constructor throws halfway, since parts_ is built by then; the
    // libav calls accept pointers that are still null.
    ~Parts() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
    }
};

PngEncoder::PngEncoder(int width, int height, bool alpha, const std::string& colour_filter)
    : parts_(std::make_unique<Parts>()) {
    Parts& p = *parts_;
    p.width = width;
    p.height = height;
    p.alpha = alpha;
    const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!png) throw std::runtime_error("no PNG encoder");
    p.codec = avcodec_alloc_context3(png);
    p.frame = av_frame_alloc();
    p.packet = av_packet_alloc();
    if (!p.codec || !p.frame || !p.packet) throw std::bad_alloc();
    // As ffmpeg's command line opens it for raw frames: no options but the
    // size, the pixels, and a time base; the aspect ratio unknown (0/1).
    p.codec->width = width;
    p.codec->height = height;
    p.codec->pix_fmt = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
    p.codec->time_base = AVRational{1, 25};
    p.codec->thread_count = 1;  // the files are encoded side by side instead
    if (int e = avcodec_open2(p.codec, png, nullptr); e < 0) throw_av_error("cannot start the PNG encoder", e);
    p.frame->format = p.codec->pix_fmt;
    p.frame->width = width;
    p.frame->height = height;
    if (int e = av_frame_get_buffer(p.frame, 0); e < 0) throw_av_error("out of memory", e);
    if (!colour_filter.empty() && !alpha) {
        EncoderInput input;
        input.pixel_format = "rgb24";
        // The closing format=rgb24 gives three bytes a pixel, as encode() reads the filter's
        // result.
        input.filter = colour_filter + ",format=rgb24";
        p.colour = std::make_unique<EncoderPixels>(input, width, height);
    }
}

PngEncoder::~PngEncoder() = default;

std::vector<unsigned char> PngEncoder::encode(const cv::Mat& frame) {
    Parts& p = *parts_;
    if (frame.cols != p.width || frame.rows != p.height ||
        frame.type() != (p.alpha ? CV_8UC4 : CV_8UC3))
        throw std::runtime_error("a frame of another size or kind than the PNG files'");
    // The encoder may still hold a reference to the last buffer; this can replace it, so data[0]
    // is read only afterwards.
    if (int e = av_frame_make_writable(p.frame); e < 0) throw_av_error("out of memory", e);
    // A view of the AVFrame's own memory, with linesize as the step because rows may be padded.
    // Size and type must match what is written, or OpenCV would allocate another image and leave
    // the frame unfilled.
    cv::Mat target(p.height, p.width, p.alpha ? CV_8UC4 : CV_8UC3, p.frame->data[0],
                   static_cast<std::size_t>(p.frame->linesize[0]));
    if (p.colour)
        cv::Mat(p.height, p.width, CV_8UC3, (*p.colour)(frame).data).copyTo(target);
    else
        cv::cvtColor(frame, target, p.alpha ? cv::COLOR_BGRA2RGBA : cv::COLOR_BGR2RGB);
    p.frame->pts = p.pts++;
    if (int e = avcodec_send_frame(p.codec, p.frame); e < 0) throw_av_error("cannot encode a PNG", e);
    // Each frame must give its packet at once: a request for more input is negative too and counts
    // as a failure.
    if (int e = avcodec_receive_packet(p.codec, p.packet); e < 0) throw_av_error("cannot encode a PNG", e);
    std::vector<unsigned char> bytes(p.packet->data, p.packet->data + p.packet->size);
    av_packet_unref(p.packet);
    return bytes;
}

// A number below 0 or above INT_MAX is refused as well, before the cast could change it.
// "frame_%05d.png" with 7 gives "frame_00007.png".
std::string PngFiles::file_name(const std::string& pattern, long long number) {
    std::vector<char> name(pattern.size() + 32);
    if (number < 0 || number > INT_MAX ||
        av_get_frame_filename2(name.data(), static_cast<int>(name.size()), pattern.c_str(),
                               static_cast<int>(number), 0) < 0)
        throw std::invalid_argument("the file name pattern " + pattern + " holds no single frame number");
    return name.data();
}

PngFiles::PngFiles(std::filesystem::path folder, std::string pattern, int width, int height,
                   bool alpha, std::string colour_filter, int threads)
    : folder_(std::move(folder)),
      pattern_(std::move(pattern)),
      width_(width),
      height_(height),
      alpha_(alpha),
      colour_filter_(std::move(colour_filter)) {
    file_name(pattern_, 0);  // the pattern's fault shows before any frame
    if (threads <= 0) {
        // Each thread holds a frame, its RGB copy, and one waiting.
        const double per_thread = 3.0 * width * height * (alpha ? 4 : 3);
        // At 3840x2160 with alpha a thread takes 3 * 3840 * 2160 * 4 = 99,532,800 bytes, and
        // 536,870,912 / 99,532,800 = 5.39 gives 5 threads, or fewer where there are fewer
        // processors.
        threads = static_cast<int>(std::clamp(FRAMES_BYTES / std::max(per_thread, 1.0), 1.0,
                                              static_cast<double>(usable_processors())));
    }
    capacity_ = static_cast<std::size_t>(threads);
    try {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { encode_frames(); });
    } catch (...) {
        {
            // The destructor does not run for a constructor that throws, and destroying a joinable
            // std::thread ends the process, so the threads already started are stopped and joined
            // here.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        encoder_wait_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        throw;
    }
}

PngFiles::~PngFiles() {
    {
        // Set under the mutex, so that a thread about to sleep cannot miss it. A thread in the
        // middle of a frame still finishes that file.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    encoder_wait_.notify_all();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
}

// Call with mutex_ held. The failure is never cleared, so every later write() and finish() throws
// it again.
void PngFiles::rethrow_failure() {
    if (failure_) std::rethrow_exception(failure_);
}

// The queued cv::Mat shares its pixels with the caller's, which must not be changed after the
// call.
void PngFiles::write(long long number, cv::Mat frame) {
    {
        std::unique_lock lock(mutex_);
        writer_wait_.wait(lock, [&] { return failure_ || waiting_.size() < capacity_; });
        rethrow_failure();
        waiting_.emplace_back(number, std::move(frame));
    }
    encoder_wait_.notify_one();
}

void PngFiles::finish() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: a frame taken from it has no complete file until encoding_
    // falls again.
    writer_wait_.wait(lock, [&] { return failure_ || (waiting_.empty() && encoding_ == 0); });
    rethrow_failure();
}

void PngFiles::encode_frames() {
    std::unique_ptr<PngEncoder> encoder;
    for (;;) {
        std::pair<long long, cv::Mat> item;
        {
            std::unique_lock lock(mutex_);
            encoder_wait_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (stopping_) return;
            item = std::move(waiting_.front());
            waiting_.pop_front();
            // Counted under the same lock as the removal, so finish() cannot see an empty queue
            // and a zero count while this frame is in hand.
            ++encoding_;
        }
        writer_wait_.notify_all();
        std::string name;
        try {
            name = file_name(pattern_, item.first);
            // Made inside the try, so that a failure to start reaches the caller instead of
            // escaping the thread, then kept for the thread's later frames.
            if (!encoder) encoder = std::make_unique<PngEncoder>(width_, height_, alpha_, colour_filter_);
            const std::vector<unsigned char> bytes = encoder->encode(item.second);
            // Drops this reference to the pixels before the disk write, which needs only the
            // bytes.
            item.second.release();
            write_file(folder_ / name, bytes);
        } catch (...) {
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            // Reached after success and failure alike, else finish() could wait forever. After a
            // failure the queued frames are dropped.
            --encoding_;
            if (failure_) waiting_.clear();
        }
        writer_wait_.notify_all();
    }
}

}  // namespace qm
