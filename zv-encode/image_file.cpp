/*
 * Saves an encoded image under a unique name and then queues that same path for PNG optimisation,
 * so callers get one path back.
 */
#include "zv-encode/image_file.h"

#include "zv-core/naming.h"
#include "zv-encode/optimize_queue.h"

namespace zv::encode {

namespace fs = std::filesystem;

Result<fs::path> write_unique_image(const fs::path& folder, std::string_view stem,
                                    const EncodedImage& image, const core::Config& config,
                                    std::uint16_t millisecond) {
    const bool timestamp = config.output.conflict == core::ConflictPolicy::Timestamp;
    fs::path path = ZV_TRY(core::write_unique_file(
        folder, stem, image_format_extension(image.format), image.bytes, timestamp, millisecond));
    // Comes after ZV_TRY, which returns early on a failed write, so a file that was not saved is
    // not queued.
    queue_png_optimise(path, image, config.output.image.optimize_png,
                       config.output.image.strip_metadata);
    return path;
}

}  // namespace zv::encode
