#pragma once
// The steps of a workflow, each carried out on the capture a `WorkflowRun` is processing. Steps
// that change pixels (redact, resize, watermark) replace the run's working image, and the later
// steps of the same workflow (save, copy image, pin) use the result; the others act on the
// capture's history item, the clipboard, the pin service or the disk. The capture's own PNG,
// saved file and history image are never changed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/message_key.h"
#include "app/state.h"
#include "app/workflow/workflow.h"
#include "app/workflow/workflow_env.h"
#include "zv-core/config/config.h"
#include "zv-core/image.h"
#include "zv-core/watermark_auto.h"
#include "zv-encode/metadata.h"

namespace zv::app {

// Redaction blocks are at least this and at most this many pixels on a side; a box's block is
// its scaled height divided by kRedactBlockDivisor.
inline constexpr std::int32_t kMinRedactBlock = 6;
inline constexpr std::int32_t kMaxRedactBlock = 24;
inline constexpr double kRedactBlockDivisor = 2.5;

// Carries out one step; success, or the error text (usually a message key). A failed step leaves
// the working image as it was.
KeyResult<void> run_workflow_step(WorkflowRun& run, const core::Step& step);

// The automatic watermark of the purpose drawn on the run's image, or none: none once a watermark
// step of this workflow drew, when the purpose's switch is off, the preset is missing, its
// opacity is 0 or it has nothing to draw.
std::optional<core::Image> watermarked_image(const WorkflowRun& run,
                                             core::watermark::Purpose purpose);

// The capture's history item: its own row, else the earlier identical row it duplicates; none
// when it has neither.
std::optional<std::int64_t> capture_history_id(const StoredCapture& capture);

// The metadata a workflow save writes: the capture's local time and the DPI of its monitor (0
// when it has none or the index is beyond the list).
encode::ImageMetadata capture_image_metadata(const platform::LocalTime& time,
                                             std::optional<std::uint64_t> monitor,
                                             const std::vector<desktop::Monitor>& monitors);

// The comma-separated parts of a text, each trimmed of Unicode white space, empty parts left out.
std::vector<std::string> split_terms(std::string_view text);

// The folder a workflow save writes into: `folder` trimmed, or the output folder when that is
// empty. None unless the folder passes the check automatic saves use (`checked_save_folder`):
// absolute, free of control characters, device prefixes and stray colons, not a network path.
std::optional<std::filesystem::path> workflow_save_folder(std::string_view folder,
                                                          const std::filesystem::path& output);

// The personal data in a recognition result's lines (the personal-data finder over its words),
// as boxes in the recognised image's pixels named by their kind ("nationalId", "paymentCard",
// "email", "phone", "bankAccount", "ipAddress").
std::vector<RedactionBox> find_personal_data(const OcrResult& result);
// The program's redactor: `find_personal_data`. It holds nothing; the finder's patterns are
// built once for the process.
const Redactor& personal_data_redactor();

// Pixelates one box of `image`: the box is in the capture image's pixels and `scale` is the width
// of `image` divided by the capture image's (below 1 after a resize). Covers it with square
// blocks of its scaled height / 2.5 (6 to 24 pixels), each of one mean colour with alpha 255.
void pixelate_box(core::Image& image, const RedactionBox& box, double scale);

}  // namespace zv::app
