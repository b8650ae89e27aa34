#pragma once
// The image output as the settings would give it, without saving anything: `export_formats`
// lists the formats the encoder writes, `export_estimate` encodes the newest capture (or the
// built-in sample picture when there is none) with the options it is given and reports the size,
// the dimensions and how long the encoding took.

#include <cstdint>
#include <memory>

#include "app/commands.h"
#include "app/services.h"
#include "app/state.h"
#include "platform/clock.h"

namespace zv::app {

struct ExportEnv {
    // The monitors, for the dpi of the newest capture's monitor in a fresh list (0 past its end).
    const DisplayLayout& display;
    // The local time now, for the sample picture's metadata.
    platform::Clock& clock;
    // The recent captures, whose newest is encoded.
    const AppState& state;
};

void add_export_commands(CommandTable& table, std::shared_ptr<const ExportEnv> env);

}  // namespace zv::app
