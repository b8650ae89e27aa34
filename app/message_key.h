#pragma once
// What a command fails with: the message key the pages translate ("error.save"), or, for a call
// the router refuses before its body runs, the router's own argument text, which the pages show as
// it stands. English text for the log is a core error's description, never a key: a text becomes a
// key only where the code says so (`MessageKey(...)`), while a key reads as text anywhere (the log,
// a comparison, a test's message).

#include <expected>
#include <string>
#include <string_view>

#include "zv-core/message_key.h"

namespace zv::app {

// The key type is the libraries' own (zv-core/message_key.h): a library whose failure is what the
// user is told answers the same `KeyResult` a command step does. A step of a command is its
// value or the key it fails with; every step fails with a `KeyFailure`, so `ZV_TRY` passes it on
// unchanged.
using core::fail_key;
using core::KeyFailure;
using core::KeyResult;
using core::MessageKey;

}  // namespace zv::app
