#pragma once
// What a capture's file is named and carries, shared by every road that writes one (the
// post-capture pipeline's save, the capture commands' save as, the workflows' save step, the
// drag-out and the editor's export): the facts its name pattern expands, the metadata written
// into it, the check of a folder it may be written to, and the capture's record for the pages.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "app/state.h"
#include "platform/clock.h"
#include "zv-core/capture.h"
#include "zv-core/error.h"
#include "zv-core/naming.h"
#include "zv-encode/metadata.h"

namespace zv::app {

// The facts a file-name pattern expands for one capture: its mode word, the window's program
// (window captures only), its size and its local time.
core::NameContext capture_name_context(const core::CaptureSource& source, std::uint32_t width,
                                       std::uint32_t height, const platform::LocalTime& time);

// The metadata written into a saved or exported picture: its time, and its DPI (0: none).
encode::ImageMetadata export_metadata(const platform::LocalTime& time, std::uint32_t dpi = 0);

// A folder automatic and workflow saves may write into: absolute, free of control characters and
// device prefixes, and not a network path. Anything else is a Save error naming the folder.
core::Result<std::filesystem::path> checked_save_folder(std::string_view folder);

// The capture's record for the pages, read under its locks.
core::CaptureInfo capture_info(const StoredCapture& capture);

}  // namespace zv::app
