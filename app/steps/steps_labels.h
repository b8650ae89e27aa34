#pragma once
// The labels of click steps: after a click step is stored, one label worker reads the text near
// the click point with the OCR engine, picks the words that most plausibly name the clicked
// control, stores that label in the step and rewrites its caption, unless the user edited it.
// The worker takes the steps in order from one queue and ends when the queue is empty; the OCR
// lock makes its runs and the OCR worker's take turns.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/steps/steps.h"
#include "zv-ocr/engine.h"
#include "zv-ocr/lines.h"

namespace zv::app {

// The crop around the click that is read: this far each way.
inline constexpr std::int32_t kLabelReachX = 320;
inline constexpr std::int32_t kLabelReachY = 90;
// A label longer than this many characters is cut to one less and ends in "…".
inline constexpr std::size_t kMaxLabelChars = 40;

// The label of the control at (px, py) among the recognised lines, or none.
std::optional<std::string> pick_click_label(const std::vector<ocr::OcrLine>& lines, float px,
                                            float py);

// Puts the engine the labels are read with in place of the one made on first use.
void set_step_label_engine(AppState& state, std::shared_ptr<ocr::OcrEngine> engine);
// Queues a click step for its label; starts the worker when none runs.
void queue_step_label(const StepsEnv& env, LabelJob job);
// Reads and stores the label of one step (the worker's body for one job).
void label_step(const StepsEnv& env, const LabelJob& job, ocr::OcrEngine& engine);

}  // namespace zv::app
