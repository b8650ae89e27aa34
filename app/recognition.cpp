/*
 * Supplies the one mutex that recognition jobs share and picks their language tag from the
 * settings or the interface catalogue.
 */
#include "app/recognition.h"

#include <shared_mutex>

#include "zv-core/unicode.h"

namespace zv::app {

std::mutex& ocr_lock() {
    static std::mutex lock;
    return lock;
}

std::string configured_ocr_language(const AppState& state) {
    std::string setting;
    {
        // Released before catalogue_lock is taken, so the two are never held together.
        std::shared_lock lock(state.config_lock);
        setting = state.config.capture.ocr_language;
    }
    const std::string_view trimmed = core::trim_unicode(setting);
    if (!trimmed.empty()) return std::string(trimmed);
    std::shared_lock lock(state.catalogue_lock);
    return state.catalogue.code == "ko" ? "ko" : "en-US";
}

}  // namespace zv::app
