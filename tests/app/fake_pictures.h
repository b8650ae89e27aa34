/*
 * Adapts plain callables to the SchemePictures interface, so a test can supply pictures without a
 * store behind them. Each override passes its arguments to its matching function on every call and
 * keeps no result, so answers may change between requests. No lock guards the functions: assign
 * them before another thread can call the overrides.
 */
#pragma once
// The scheme's pictures as a test hands them: each route reads the test's function, and one left
// empty has nothing to serve (its route answers 404).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/scheme.h"

namespace zv::app {

struct FakePictures final : SchemePictures {
    std::function<std::optional<std::string>(std::uint64_t id)> captures;
    std::function<std::optional<std::string>(std::uint64_t id)> cards;
    std::function<std::optional<RecordingBytes>(std::uint64_t id)> recordings;
    std::function<std::optional<std::string>(std::uint64_t uid)> steps;
    std::function<std::optional<std::filesystem::path>(std::uint64_t generation,
                                                       std::uint64_t index)>
        viewer;
    std::function<zv::app::KeyResult<std::filesystem::path>(std::int64_t id, std::string_view name)>
        history;

    std::optional<std::string> capture_png(std::uint64_t id) const override {
        // The check comes first because calling an empty std::function throws
        // std::bad_function_call. A set function may also return nullopt for an id, which the
        // caller cannot tell from an unset one.
        return captures ? captures(id) : std::nullopt;
    }
    std::optional<std::string> capture_card_png(std::uint64_t id) const override {
        return cards ? cards(id) : std::nullopt;
    }
    std::optional<RecordingBytes> recording(std::uint64_t id) const override {
        return recordings ? recordings(id) : std::nullopt;
    }
    std::optional<std::string> step_png(std::uint64_t uid) const override {
        return steps ? steps(uid) : std::nullopt;
    }
    std::optional<std::filesystem::path> viewer_entry(std::uint64_t generation,
                                                      std::uint64_t index) const override {
        return viewer ? viewer(generation, index) : std::nullopt;
    }
    zv::app::KeyResult<std::filesystem::path> history_image(std::int64_t id,
                                                            std::string_view name) const override {
        // This result carries an error key where the other overrides return a bare nullopt; a set
        // function picks its own key on failure.
        if (!history) return zv::app::fail_key("history.notFound");
        return history(id, name);
    }
};

}  // namespace zv::app
