#pragma once
// The running program's face detector: dlib's frontal face detector, in the module zv-faces.so
// (faces_module.h), loaded on the first detection. Without the module, faces are unsupported.

#include <memory>

#include "zv-ocr/faces.h"

namespace zv::ocr {

std::unique_ptr<FaceDetector> make_dlib_face_detector();

}  // namespace zv::ocr
