/*
 * Turns JSON trees into settings records by presenting a tree to the decoder functions as a pull
 * source of values. An entry point wraps its value in a fresh TreeSource, hands that to one decode
 * function, and message_only reduces a failure to its text. The source keeps a pointer to the
 * value still to be read and a stack of the open containers, so the decoder must read, open or
 * skip a value before asking for the next key or element. The tree is borrowed and not copied, and
 * has to outlive the call. The way back, from records to a tree, goes through the serialised text.
 */
#include "zv-core/config/config_form.h"

#include <fmt/format.h>

#include <vector>

#include "zv-core/config/config_decode.h"
#include "zv-core/config/config_names.h"

namespace zv::core {

using namespace config_detail;

namespace {

using json = nlohmann::json;

JsonKind kind_of(const json& v) {
    switch (v.type()) {
        case json::value_t::boolean:
            return JsonKind::Bool;
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return JsonKind::Number;
        case json::value_t::string:
            return JsonKind::String;
        case json::value_t::array:
            return JsonKind::Array;
        case json::value_t::object:
            return JsonKind::Object;
        default:
            return JsonKind::Null;  // null, and what parsing never yields
    }
}

// For an array, an object or null only the kind is set, and the other fields keep their defaults.
Scalar scalar_of(const json& v) {
    Scalar s;
    s.kind = kind_of(v);
    switch (v.type()) {
        case json::value_t::boolean:
            s.boolean = v.get<bool>();
            break;
        case json::value_t::number_unsigned:
            s.number = Scalar::Number::Unsigned;
            s.u = v.get<std::uint64_t>();
            break;
        case json::value_t::number_integer: {
            const auto i = v.get<std::int64_t>();
            // A tree may hold the same whole number as signed or unsigned. Filing 5 under Unsigned
            // in both cases leaves Signed for negative values alone.
            if (i >= 0) {
                s.number = Scalar::Number::Unsigned;
                s.u = static_cast<std::uint64_t>(i);
            } else {
                s.number = Scalar::Number::Signed;
                s.i = i;
            }
            break;
        }
        case json::value_t::number_float:
            s.number = Scalar::Number::Float;
            s.f = v.get<double>();
            break;
        case json::value_t::string:
            s.text = v.get_ref<const std::string&>();
            break;
        default:
            break;
    }
    return s;
}

// Walks a parsed tree in the order the decoder asks for values. Objects of nlohmann::json keep
// their keys sorted, so members come in ascending byte order of their keys.
class TreeSource final : public ValueSource {
public:
    explicit TreeSource(const json& root) : m_next(&root) {}

    // Leaves m_next in place, so peeking again gives the same answer.
    Decoded<JsonKind> peek() override { return kind_of(*m_next); }

    Decoded<Scalar> read_scalar() override {
        Scalar s = scalar_of(*m_next);
        m_next = nullptr;
        return s;
    }

    DecodeStatus begin_object() override {
        // The iterators of a json value walk arrays and objects alike, so one frame type and this
        // one body serve both. The kind is not checked here.
        m_frames.push_back({m_next->cbegin(), m_next->cend()});
        m_next = nullptr;
        return {};
    }
    DecodeStatus begin_array() override { return begin_object(); }

    Decoded<std::optional<std::string>> next_key() override {
        // Popping the finished frame makes the enclosing container current again. The iterator
        // moves on before the value is read, so a nested container can push its own frame and the
        // walk later resumes at the next member: {"a":1,"b":2} gives "a", "b", then no key.
        Frame& f = m_frames.back();
        if (f.at == f.end) {
            m_frames.pop_back();
            return std::optional<std::string>{};
        }
        std::string key = f.at.key();
        m_next = &f.at.value();
        ++f.at;
        return std::optional<std::string>{std::move(key)};
    }

    Decoded<bool> next_element() override {
        Frame& f = m_frames.back();
        if (f.at == f.end) {
            m_frames.pop_back();
            return false;
        }
        m_next = &*f.at;
        ++f.at;
        return true;
    }

    DecodeStatus skip_value() override {
        // A whole subtree is skipped by forgetting its pointer, because the parent's iterator
        // already stands past it.
        m_next = nullptr;
        return {};
    }

    std::optional<std::size_t> object_size() override {
        // Has an answer only before begin_object, which clears m_next.
        if (m_next != nullptr && m_next->is_object()) return m_next->size();
        return std::nullopt;
    }

    DecodeError fault(std::string message) override { return DecodeError{std::move(message)}; }
    DecodeError fault_at_value(std::string message) override {
        return DecodeError{std::move(message)};
    }
    DecodeError choice_type_fault() override {
        // Reads the value without consuming it, so it must be called while m_next is still set.
        return DecodeError{fmt::format("invalid type: {}, expected string or map",
                                       describe_scalar(scalar_of(*m_next)))};
    }

private:
    struct Frame {
        json::const_iterator at;
        json::const_iterator end;
    };

    // The value offered but not yet consumed; null from its consumption until next_key or
    // next_element sets it again.
    const json* m_next;
    // The open containers, innermost last.
    std::vector<Frame> m_frames;
};

template <typename T>
Result<T> message_only(Decoded<T> result) {
    if (!result) return fail_text(std::move(result.error().message));
    return std::move(result).value();
}

}  // namespace

Result<Config> decode_config_form(const nlohmann::json& value) {
    TreeSource src(value);
    return message_only(decode_config(src));
}

Status decode_config_section(std::string_view key, const nlohmann::json& value, Config& config) {
    TreeSource src(value);
    // There are two ways to fail: the decoder's own error is passed on, while a clean "false"
    // means that no section has this key and becomes an error here.
    auto known = message_only(decode_config_member(src, key, config));
    if (!known) return fail(std::move(known).error());
    if (!*known) return fail_text(fmt::format("unknown field `{}`", key));
    return {};
}

Result<Step> deserialize_step(const nlohmann::json& value) {
    TreeSource src(value);
    return message_only(decode_step(src));
}

Result<watermark::Spec> deserialize_watermark_spec(const nlohmann::json& value) {
    TreeSource src(value);
    return message_only(decode_watermark_spec(src));
}

Result<FormatOptions> deserialize_export_options(const nlohmann::json& value) {
    TreeSource src(value);
    return message_only(decode_format_options(src));
}

bool is_export_options_key(std::string_view key) { return is_format_options_key(key); }

std::optional<ColorFormat> color_format_from_value(const nlohmann::json& value) {
    if (value.is_string()) return color_format_from_str(value.get_ref<const std::string&>());
    // The size test comes first because an empty object has no first member to look at. {"rgb":
    // null} is looked up as "rgb", while {"rgb": 1} names nothing.
    if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        return color_format_from_str(value.begin().key());
    }
    return std::nullopt;
}

Result<Step> read_step_fields(StepKind kind, const nlohmann::json& object) {
    // Must precede the key assignment below: indexing a null by key would turn it into an object,
    // and any other non-object would throw.
    if (!object.is_object()) {
        return fail_text(fmt::format("invalid type: {}, expected internally tagged enum Step",
                                     describe_scalar(scalar_of(object))));
    }
    // Works on a copy, so the caller's object stays as it was. A "kind" already present is
    // overwritten, so the `kind` argument decides.
    json step = object;
    step[std::string(kStepKindKey)] = std::string(step_kind_name(kind));
    TreeSource src(step);
    return message_only(decode_step(src));
}

nlohmann::ordered_json config_to_json(const Config& config) {
    // ordered_json keeps the members in the order of the text, where plain json would sort them by
    // key.
    return nlohmann::ordered_json::parse(serialize_config(config, ConfigLayout::Compact));
}

}  // namespace zv::core
