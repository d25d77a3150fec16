// OpenCV's readers and writers of files: its video captures and writers
// (through the one backend, VIDEO_BACKEND) and its image codecs.
//
// On Linux these two OpenCV libraries are loaded when first used rather than
// when a program starts. The image codecs bring GDAL, GDCM, OpenEXR, JPEG XL
// and the rest of their dependencies, some 100 libraries whose symbols the
// loader binds: 65 to 75 ms on our machines, before `main` runs when they are
// linked, in a program that may not read a file through them at all (a
// render whose frames the frame decoder reads does not). Elsewhere they are
// linked as usual.
//
// No thread can start while they load (the loader holds the lock that a new
// thread's start takes), which is why they load where they are needed, not
// beforehand on a thread of their own.
//
// Every other call goes through the objects these functions return, whose
// methods are virtual, so nothing else in the program refers to the
// libraries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include "video/video_backend.h"

namespace qm {

// A capture not yet opened, and one opened on the clip through the backend
// (closed where the clip cannot be opened). Throws std::runtime_error where
// OpenCV's video library cannot be loaded.
std::unique_ptr<cv::VideoCapture> new_capture();
std::unique_ptr<cv::VideoCapture> open_capture(const std::string& path);

// A writer opened on the file through the backend (closed where it cannot
// be); the same error.
std::unique_ptr<cv::VideoWriter> open_writer(const std::string& path, int fourcc, double fps,
                                             cv::Size size, bool colour);

// cv::imread and cv::imencode; the same error where the image codecs cannot
// be loaded.
cv::Mat read_image(const std::string& path, int flags);
bool encode_image(const std::string& extension, const cv::Mat& image,
                  std::vector<unsigned char>& buffer, const std::vector<int>& params);

// OpenCV's four-character code, as cv::VideoWriter::fourcc makes it.
constexpr int fourcc(char c1, char c2, char c3, char c4) {
    return (c1 & 255) + ((c2 & 255) << 8) + ((c3 & 255) << 16) + ((c4 & 255) << 24);
}

}  // namespace qm
