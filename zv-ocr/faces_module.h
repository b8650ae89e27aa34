#pragma once
// The face detector's module, zv-faces.so: dlib's frontal face detector built into a shared
// module of its own (module/dlib_faces_module.cpp) that the program loads on the first detection
// (dlib_faces.cpp). dlib comes with LAPACK, BLAS and the Fortran run-time, which linked into the
// program cost their loading at every start, and most runs never look for a face. Only plain C
// types cross between the two: the grey plane in, each face out through a callback.

#include <cstddef>
#include <cstdint>

extern "C" {

// Called once per face found, in pixels of the plane.
using ZvFaceSink = void (*)(void* user, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                            std::uint32_t h);

// Finds the faces in `width` x `height` grey pixels (rows top-down without gaps). 0 when the
// detector ran (every face went to `sink`), otherwise nonzero with the reason in `error`
// (`error_size` bytes, ended by a zero byte). Safe to call from several threads at once.
using ZvFacesDetect = int (*)(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height,
                              ZvFaceSink sink, void* user, char* error, std::size_t error_size);
}

namespace zv::ocr {

// The module's file name, and the name of its one entry point (a ZvFacesDetect).
inline constexpr const char* kFacesModuleName = "zv-faces.so";
inline constexpr const char* kFacesEntryName = "zv_faces_detect";

}  // namespace zv::ocr
