#pragma once
// The running program's face detector: dlib's frontal face detector (HOG features, no model file
// to load). Small faces are found by looking at the plane once enlarged.

#include <memory>

#include "zv-ocr/faces.h"

namespace zv::ocr {

std::unique_ptr<FaceDetector> make_dlib_face_detector();

}  // namespace zv::ocr
