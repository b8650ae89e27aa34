#pragma once
// Text actions: the web links, e-mail addresses, phone numbers, calendar dates, money amounts and
// error codes in a recognised text, each as a `TextAction` with its normalised value, ordered by
// where it starts. Never fails, never keeps state between calls.

#include <string_view>
#include <vector>

#include "zv-core/text_action.h"

namespace zv::ocr {

using core::ActionKind;
using core::TextAction;

std::vector<TextAction> find_actions(std::string_view text);

}  // namespace zv::ocr
