/*
 * Cuts the background out of a picture with an ONNX model whose runtime library is loaded on
 * demand. create_ort_session opens the runtime and the model; remove_background turns the pixels
 * into the model's input, runs the session and converts its output to one alpha byte per pixel.
 * That mask is only returned: apply_mask writes it into a picture and subject_found judges it,
 * both as separate steps for the caller. resize_plane serves both directions, down to the model's
 * square and back to the picture's size. All sessions share one process-wide runtime.
 */
#include "zv-matting/matting.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>

#include "zv-matting/ort.h"

namespace zv::matting {

using ort::Entry;

namespace {

// The two helpers differ only in the flag they set. fault marks a model that lacks the expected
// output and a plane whose length contradicts its dimensions; the other errors built here go
// through fail.
std::unexpected<MattingError> fail(std::string text) {
    return std::unexpected(MattingError{std::move(text), false});
}
std::unexpected<MattingError> fault(std::string text) {
    return std::unexpected(MattingError{std::move(text), true});
}

// The runtime of the process: opened once, kept with its environment until the process ends.
struct Runtime {
    // The library and its function table are set together and the environment last, so a non-null
    // env means that all three are ready.
    void* library = nullptr;
    std::optional<ort::Api> api;
    ort::Env* env = nullptr;
};

// The message of a failed call, releasing its status; none for a call that succeeded.
std::optional<std::string> status_error(const ort::Api& api, ort::Status* status) {
    if (!status) return std::nullopt;
    const char* message = api.get<Entry::GetErrorMessage>()(status);
    // The message belongs to the status, so it has to be copied before the status is released.
    std::string text = message ? message : "unknown error";
    api.get<Entry::ReleaseStatus>()(status);
    return text;
}

// The mutex makes concurrent first calls load the runtime once. The first library that loads and
// offers the interface stays for the life of the process; a different path in a later call is then
// ignored.
MattingResult<Runtime*> load_runtime(const std::filesystem::path& path) {
    static std::mutex lock;
    static Runtime runtime;
    std::lock_guard guard(lock);
    if (runtime.env) return &runtime;
    if (!runtime.library) {
        // Only the path given is opened: no search of the library paths, and the runtime's
        // symbols stay its own.
        void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            return fail(fmt::format("onnxruntime: {}", why ? why : "cannot be loaded"));
        }
        using GetApiBase = const ort::ApiBase* (*)();
        auto get_base = reinterpret_cast<GetApiBase>(::dlsym(library, "OrtGetApiBase"));
        if (!get_base) {
            const char* why = ::dlerror();
            ::dlclose(library);
            return fail(fmt::format("onnxruntime: {}", why ? why : "no OrtGetApiBase"));
        }
        const ort::ApiBase* base = get_base();
        // The runtime hands out its functions as a table for one interface version, and a null
        // table means it does not offer that version.
        const void* const* table =
            base && base->get_api ? base->get_api(ort::kApiVersion) : nullptr;
        if (!table) {
            const char* version =
                base && base->get_version_string ? base->get_version_string() : "unknown";
            ::dlclose(library);
            return fail(fmt::format("onnxruntime: runtime {} does not offer interface version {}",
                                    version ? version : "unknown", ort::kApiVersion));
        }
        // Stored before the environment is created: if that step fails, the next call finds the
        // library open and retries only the environment.
        runtime.library = library;
        runtime.api.emplace(table);
    }
    const ort::Api& api = *runtime.api;
    ort::Env* env = nullptr;
    if (auto error = status_error(
            api, api.get<Entry::CreateEnv>()(ort::kLoggingLevelFatal, "zarvelle", &env)))
        return fail(fmt::format("onnxruntime: {}", *error));
    runtime.env = env;
    return &runtime;
}

// A runtime object released through its entry when the holder goes.
template <typename T, Entry Release>
class Owned {
public:
    // Only a reference to the table is kept, so the table must outlive the holder. Here it lives
    // in the static runtime.
    explicit Owned(const ort::Api& api) : m_api(api) {}
    // A copy would release the same object twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        if (m_p) m_api.get<Release>()(m_p);
    }
    // For passing to a creating call as its out-parameter. An object already held would be
    // overwritten without being released, so use it once per holder.
    T** out() { return &m_p; }
    T* get() const { return m_p; }

private:
    const ort::Api& m_api;
    T* m_p = nullptr;
};

}  // namespace

class OrtSession {
public:
    // Takes over the session, which the destructor releases; the caller must not release it as
    // well.
    OrtSession(const ort::Api& api, ort::Session* session) : m_api(api), m_session(session) {}
    OrtSession(const OrtSession&) = delete;
    OrtSession& operator=(const OrtSession&) = delete;
    ~OrtSession() { m_api.get<Entry::ReleaseSession>()(m_session); }

    // Whether the model has an output of that name.
    MattingResult<bool> has_output(const char* wanted) const {
        std::size_t count = 0;
        if (auto e =
                status_error(m_api, m_api.get<Entry::SessionGetOutputCount>()(m_session, &count)))
            return fail(fmt::format("output: {}", *e));
        ort::Allocator* allocator = nullptr;
        if (auto e =
                status_error(m_api, m_api.get<Entry::GetAllocatorWithDefaultOptions>()(&allocator)))
            return fail(fmt::format("output: {}", *e));
        bool found = false;
        // The match is tested in the loop condition rather than by leaving the body, so the name
        // just compared is still freed below.
        for (std::size_t i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (auto e = status_error(m_api, m_api.get<Entry::SessionGetOutputName>()(
                                                 m_session, i, allocator, &name)))
                return fail(fmt::format("output: {}", *e));
            found = name && std::strcmp(name, wanted) == 0;
            // The name was allocated by the runtime's allocator and must go back to it.
            // status_error is called only to release a possible status; a failure to free is
            // ignored.
            if (name) status_error(m_api, m_api.get<Entry::AllocatorFree>()(allocator, name));
        }
        return found;
    }

    // Runs the model on `input` (the caller's buffer, not copied) and hands the output's values
    // to `take`.
    template <typename Take>
    MattingResult<std::vector<std::uint8_t>> run(std::vector<float>& input, Take&& take) {
        // Describes the caller's buffer as ordinary CPU memory, which the tensor below needs in
        // order to wrap it.
        Owned<ort::MemoryInfo, Entry::ReleaseMemoryInfo> memory(m_api);
        if (auto e = status_error(
                m_api, m_api.get<Entry::CreateMemoryInfo>()("Cpu", ort::kDeviceAllocator, 0,
                                                            ort::kMemTypeDefault, memory.out())))
            return fail(fmt::format("run: {}", *e));
        // One picture, three colour planes, each a square of the model's side. This must agree
        // with the plane-by-plane order in which model_input writes its values.
        const std::int64_t shape[4] = {1, 3, kModelSide, kModelSide};
        // The tensor points into the input vector, so that vector must stay alive and must not be
        // resized until the run is over.
        Owned<ort::Value, Entry::ReleaseValue> tensor(m_api);
        if (auto e =
                status_error(m_api, m_api.get<Entry::CreateTensorWithDataAsOrtValue>()(
                                        memory.get(), input.data(), input.size() * sizeof(float),
                                        shape, 4, ort::kElementFloat, tensor.out())))
            return fail(fmt::format("run: {}", *e));
        const char* input_names[1] = {kInputName};
        const char* output_names[1] = {kOutputName};
        const ort::Value* inputs[1] = {tensor.get()};
        // Starting out null lets the runtime allocate the output itself; the holder frees it when
        // this function returns.
        Owned<ort::Value, Entry::ReleaseValue> output(m_api);
        if (auto e =
                status_error(m_api, m_api.get<Entry::Run>()(m_session, nullptr, input_names, inputs,
                                                            1, output_names, 1, output.out())))
            return fail(fmt::format("run: {}", *e));
        // The type is checked step by step before the data is read, since the raw pointer below is
        // cast to float and a different element type would be misread.
        int is_tensor = 0;
        if (auto e = status_error(m_api, m_api.get<Entry::IsTensor>()(output.get(), &is_tensor)))
            return fail(fmt::format("output: {}", *e));
        if (!is_tensor) return fail("output: not a tensor");
        Owned<ort::TensorTypeAndShapeInfo, Entry::ReleaseTensorTypeAndShapeInfo> info(m_api);
        if (auto e = status_error(
                m_api, m_api.get<Entry::GetTensorTypeAndShape>()(output.get(), info.out())))
            return fail(fmt::format("output: {}", *e));
        int element = 0;
        if (auto e =
                status_error(m_api, m_api.get<Entry::GetTensorElementType>()(info.get(), &element)))
            return fail(fmt::format("output: {}", *e));
        if (element != ort::kElementFloat) return fail("output: not a float tensor");
        std::size_t rank = 0;
        if (auto e = status_error(m_api, m_api.get<Entry::GetDimensionsCount>()(info.get(), &rank)))
            return fail(fmt::format("output: {}", *e));
        std::vector<std::int64_t> dims(rank);
        if (auto e = status_error(
                m_api, m_api.get<Entry::GetDimensions>()(info.get(), dims.data(), dims.size())))
            return fail(fmt::format("output: {}", *e));
        std::size_t count = 1;
        // The element count is the product of the dimensions: {1, 1, 4, 4} gives 16. A negative
        // dimension counts as zero instead of becoming a huge unsigned number, and a tensor
        // without dimensions counts as one value.
        for (const std::int64_t d : dims) count *= d < 0 ? 0 : static_cast<std::size_t>(d);
        void* data = nullptr;
        if (auto e =
                status_error(m_api, m_api.get<Entry::GetTensorMutableData>()(output.get(), &data)))
            return fail(fmt::format("output: {}", *e));
        if (!data && count > 0) return fail("output: no data");
        // The span points into the output tensor, which is released on return, so the callback
        // must finish with the values or copy them before it ends.
        return take(std::span<const float>(static_cast<const float*>(data), count));
    }

private:
    const ort::Api& m_api;
    ort::Session* m_session;
};

// Failures to load the runtime are passed on unchanged, while those of the options or the model
// get the prefix "model:". The options are needed only while the session is being created and are
// released on return.
MattingResult<SessionHandle> create_ort_session(const std::filesystem::path& runtime_library,
                                                const std::filesystem::path& model, int threads) {
    auto loaded = load_runtime(runtime_library);
    if (!loaded) return std::unexpected(loaded.error());
    Runtime& runtime = **loaded;
    const ort::Api& api = *runtime.api;
    Owned<ort::SessionOptions, Entry::ReleaseSessionOptions> options(api);
    if (auto e = status_error(api, api.get<Entry::CreateSessionOptions>()(options.out())))
        return fail(fmt::format("model: {}", *e));
    if (auto e = status_error(api, api.get<Entry::SetSessionGraphOptimizationLevel>()(
                                       options.get(), ort::kGraphOptimizationAll)))
        return fail(fmt::format("model: {}", *e));
    // At least one thread is requested, because ONNX Runtime takes 0 as leave to choose the number
    // itself.
    if (auto e = status_error(
            api, api.get<Entry::SetIntraOpNumThreads>()(options.get(), std::max(threads, 1))))
        return fail(fmt::format("model: {}", *e));
    ort::Session* session = nullptr;
    if (auto e = status_error(api, api.get<Entry::CreateSession>()(runtime.env, model.c_str(),
                                                                   options.get(), &session)))
        return fail(fmt::format("model: {}", *e));
    // The handle carries its own deleter, made here where the class is complete, so code that only
    // holds a handle does not need the definition.
    return SessionHandle(new OrtSession(api, session), [](OrtSession* s) { delete s; });
}

namespace {

MattingResult<void> check_picture(std::size_t length, std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0) return fail("empty image");
    // Widened to 64 bits before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and slip
    // past the limit.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > kMaxMattingPixels)
        return fail(fmt::format("image too large ({}x{})", width, height));
    // The length must match exactly, so rows have to be tightly packed at four bytes a pixel,
    // without padding.
    if (length != pixels * 4) return fail("bad buffer length");
    return {};
}

}  // namespace

// Works in three steps: blend each pixel over white, shrink or stretch each colour plane to the
// model's square regardless of the aspect ratio, then normalise with that channel's mean and
// deviation. The result holds all red values, then green, then blue.
MattingResult<std::vector<float>> model_input(std::span<const std::uint8_t> pixels,
                                              std::uint32_t width, std::uint32_t height) {
    if (auto ok = check_picture(pixels.size(), width, height); !ok)
        return std::unexpected(ok.error());
    const std::size_t count = std::size_t{width} * height;
    std::vector<float> planes[3];
    for (auto& plane : planes) plane.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = pixels.data() + i * 4;
        // Alpha is the weight of the colour and the rest is white. A fully transparent pixel
        // becomes 1.0 whatever its colour bytes hold, and black with alpha 128 becomes 127/255,
        // about 0.498. Blending comes before resizing so that hidden colours do not bleed into
        // their neighbours.
        const float a = static_cast<float>(p[3]) / 255.0f;
        // Red, green, blue are bytes 2, 1, 0 of a pixel.
        for (int c = 0; c < 3; ++c)
            planes[c][i] = static_cast<float>(p[2 - c]) / 255.0f * a + (1.0f - a);
    }
    std::vector<float> input;
    input.reserve(kModelInputFloats);
    for (int c = 0; c < 3; ++c) {
        auto resized = resize_plane(planes[c], width, height, kModelSide, kModelSide);
        if (!resized) return std::unexpected(resized.error());
        // Frees the full-size plane as soon as it has been resized, which keeps peak memory down
        // for large pictures.
        planes[c] = {};
        for (const float v : *resized) input.push_back((v - kMean[c]) / kStd[c]);
    }
    return input;
}

// The picture is checked and converted before the session is touched. The output name is looked up
// before the run, so a model of the wrong kind is reported as a fault instead of as a failed run.
MattingResult<std::vector<std::uint8_t>> remove_background(OrtSession& session,
                                                           std::span<const std::uint8_t> pixels,
                                                           std::uint32_t width,
                                                           std::uint32_t height) {
    auto input = model_input(pixels, width, height);
    if (!input) return std::unexpected(input.error());
    auto has_output = session.has_output(kOutputName);
    if (!has_output) return std::unexpected(has_output.error());
    if (!*has_output) return fault(fmt::format("the model has no output named {}", kOutputName));
    // The conversion happens inside the callback, while the output's memory is still valid.
    return session.run(*input, [&](std::span<const float> values) {
        return mask_to_alpha(values, width, height);
    });
}

// Expects raw scores, one for each point of the model's square, and returns width x height bytes.
// Any other number of values is refused, which also catches a model that returns several masks at
// once.
MattingResult<std::vector<std::uint8_t>> mask_to_alpha(std::span<const float> values,
                                                       std::uint32_t width, std::uint32_t height) {
    if (values.size() != kModelPixels)
        return fail(fmt::format("unexpected output size {}", values.size()));
    if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxMattingPixels)
        return fail("bad image size");
    std::vector<float> plane(values.size());
    // The sigmoid maps any score into 0 to 1: a score of 0 becomes 0.5, which ends up as 128 after
    // scaling and rounding. It runs before the resize, so probabilities are interpolated and not
    // unbounded scores.
    for (std::size_t i = 0; i < values.size(); ++i) plane[i] = 1.0f / (1.0f + std::exp(-values[i]));
    auto resized = resize_plane(plane, kModelSide, kModelSide, width, height);
    if (!resized) return std::unexpected(resized.error());
    std::vector<std::uint8_t> mask(resized->size());
    for (std::size_t i = 0; i < mask.size(); ++i) {
        // Weighted sums of floats can stray slightly past 1, so the value is clamped before it is
        // scaled.
        const float v = std::round(std::clamp((*resized)[i], 0.0f, 1.0f) * 255.0f);
        mask[i] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
    }
    return mask;
}

// For each target sample, lists the first source sample it draws on and the weights from there on.
// The weights fall off linearly with the distance from the sample's centre. Shrinking 4 to 2 gives
// sample 0 the centre 1 and a radius of 2: samples 0, 1 and 2 weigh 0.75, 0.75 and 0.25, and after
// division by 1.75 about 0.43, 0.43 and 0.14.
std::vector<Taps> resample_weights(std::size_t source, std::size_t target) {
    std::vector<Taps> out;
    out.reserve(target);
    const double scale = static_cast<double>(source) / static_cast<double>(target);
    // When shrinking, the reach grows with the scale so that no source sample is left out. When
    // enlarging it stays at 1, which amounts to linear interpolation: from 2 to 4, sample 1 is
    // centred at 0.75 and takes 0.75 and 0.25.
    const double radius = std::max(scale, 1.0);
    for (std::size_t i = 0; i < target; ++i) {
        const double centre = (static_cast<double>(i) + 0.5) * scale;
        const double low = std::max(std::floor(centre - radius), 0.0);
        const double high = std::min(std::ceil(centre + radius), static_cast<double>(source));
        const auto first = static_cast<std::size_t>(low);
        const auto end = static_cast<std::size_t>(std::max(high, 0.0));
        if (first < end) {
            Taps taps{first, {}};
            float sum = 0.0f;
            for (std::size_t j = first; j < end; ++j) {
                const double w =
                    std::max(0.0, 1.0 - std::abs(static_cast<double>(j) + 0.5 - centre) / radius);
                taps.weights.push_back(static_cast<float>(w));
                sum += static_cast<float>(w);
            }
            if (sum > 0.0f) {
                // Dividing by the sum makes the weights add up to 1 even where the border cuts the
                // range short; otherwise edges would darken.
                for (float& w : taps.weights) w /= sum;
                out.push_back(std::move(taps));
                continue;
            }
        }
        // If no weight is left, a single tap takes the source sample under the centre, held to the
        // last one. Each target sample thus has exactly one entry, which resize_plane relies on
        // when it indexes the list.
        const double at = std::min(static_cast<double>(source) - 1.0, std::floor(centre));
        out.push_back(Taps{static_cast<std::size_t>(std::max(at, 0.0)), {1.0f}});
    }
    return out;
}

// Resizes in two passes, first along the rows and then down the columns. The weights depend on
// only one coordinate at a time, so each list is computed once and reused for the whole plane.
MattingResult<std::vector<float>> resize_plane(std::span<const float> plane, std::size_t sw,
                                               std::size_t sh, std::size_t dw, std::size_t dh) {
    if (plane.size() != sw * sh) return fault("plane size");
    // Equal dimensions give a plain copy, without any filtering.
    if (sw == dw && sh == dh) return std::vector<float>(plane.begin(), plane.end());
    const auto across = resample_weights(sw, dw);
    // The intermediate plane already has the new width but still the old height.
    std::vector<float> middle(dw * sh);
    for (std::size_t y = 0; y < sh; ++y) {
        const float* row = plane.data() + y * sw;
        for (std::size_t x = 0; x < dw; ++x) {
            const Taps& t = across[x];
            float sum = 0.0f;
            for (std::size_t k = 0; k < t.weights.size(); ++k)
                sum += t.weights[k] * row[t.first + k];
            middle[y * dw + x] = sum;
        }
    }
    const auto down = resample_weights(sh, dh);
    std::vector<float> out(dw * dh);
    for (std::size_t y = 0; y < dh; ++y) {
        // One set of weights serves a whole target row; its taps lie a full intermediate row
        // apart, hence the step of dw in the index below.
        const Taps& t = down[y];
        for (std::size_t x = 0; x < dw; ++x) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < t.weights.size(); ++k)
                sum += t.weights[k] * middle[(t.first + k) * dw + x];
            out[y * dw + x] = sum;
        }
    }
    return out;
}

// Changes the picture in place and expects one mask byte per four-byte pixel. The mask scales the
// alpha already there, so a transparent pixel stays transparent.
MattingResult<void> apply_mask(std::span<std::uint8_t> pixels, std::span<const std::uint8_t> mask) {
    if (pixels.size() != mask.size() * 4) return fail("mask size");
    for (std::size_t i = 0; i < mask.size(); ++i) {
        std::uint8_t* p = pixels.data() + i * 4;
        // The largest product, 255 x 255 = 65025, still fits in 16 bits.
        const std::uint16_t product = static_cast<std::uint16_t>(p[3] * mask[i]);
        // Adding 127 rounds to the nearest value: alpha 200 with mask 128 gives 25600, and 25727 /
        // 255 is 100.
        p[3] = static_cast<std::uint8_t>((product + 127) / 255);
        // A product below 128 is exactly the case where the new alpha is 0: 127 gives 254 / 255 =
        // 0, while 128 gives 1. Clearing the colour leaves nothing of the removed background in
        // such pixels.
        if (product < 128) p[0] = p[1] = p[2] = 0;
    }
    return {};
}

// Counts the pixels that are at least about half opaque and compares their share of the picture
// with the minimum. An empty mask is answered first, which avoids a division by zero.
bool subject_found(std::span<const std::uint8_t> mask) {
    if (mask.empty()) return false;
    const auto count =
        std::count_if(mask.begin(), mask.end(), [](std::uint8_t b) { return b >= 128; });
    return static_cast<float>(count) / static_cast<float>(mask.size()) >= kMinSubjectShare;
}

}  // namespace zv::matting
