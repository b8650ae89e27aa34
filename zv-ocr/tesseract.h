#pragma once
// The running program's recognition engine: Tesseract over the trained data of one folder. Each
// recognition opens its own Tesseract instance, so calls on different threads never share one.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zv-ocr/engine.h"

namespace zv::ocr {

// Tesseract's own limit is far larger; larger images are fitted first so recognition stays
// bounded in time and memory.
inline constexpr std::uint32_t kTesseractMaxDimension = 10000;

// The trained-data folder: $TESSDATA_PREFIX when set, else the system's folder.
std::filesystem::path default_tessdata_dir();

// The user's languages as BCP-47 tags, most wanted first, from $LANGUAGE, $LC_ALL,
// $LC_MESSAGES and $LANG ("ko_KR.UTF-8" gives "ko-KR"; "C" and "POSIX" give nothing).
std::vector<std::string> profile_language_tags();

// The engine over the trained data in `data_dir`; `profile` lists the user's languages.
std::unique_ptr<OcrEngine> make_tesseract_engine(std::filesystem::path data_dir,
                                                 std::vector<std::string> profile);

}  // namespace zv::ocr
