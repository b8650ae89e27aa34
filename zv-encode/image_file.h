#pragma once
// An encoded image saved as a file of its own: a unique name in the folder with its format's
// extension, and a PNG handed to the background optimiser (optimize_queue.h).

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "zv-core/config/config.h"
#include "zv-core/error.h"
#include "zv-encode/codecs.h"

namespace zv::encode {

// Writes an encoded image under a unique name (see core::write_unique_file) with its format's
// extension, the conflict rule of the settings' `output.conflict`, and hands it to the optimiser
// with the PNG settings of `output.image`. Answers the final path or a Save error.
Result<std::filesystem::path> write_unique_image(const std::filesystem::path& folder,
                                                 std::string_view stem, const EncodedImage& image,
                                                 const core::Config& config,
                                                 std::uint16_t millisecond);

}  // namespace zv::encode
