#pragma once
// The part of ONNX Runtime's C interface the matting child uses. The runtime is a shared library
// opened by its absolute path; its one exported symbol, OrtGetApiBase, hands out a table of
// function pointers for an interface version. The table only ever grows at its end, so asking
// for an older version gives a table whose first entries are the ones below at the same places.

#include <cstddef>
#include <cstdint>

namespace zv::matting::ort {

// The interface version asked for; every runtime since 1.16 answers it.
inline constexpr std::uint32_t kApiVersion = 16;

struct Status;
struct Env;
struct Session;
struct SessionOptions;
struct MemoryInfo;
struct Value;
struct RunOptions;
struct TensorTypeAndShapeInfo;
struct Allocator;

// Enumerations of the interface, with the runtime's numbers.
inline constexpr int kLoggingLevelFatal = 4;
inline constexpr int kGraphOptimizationAll = 99;
inline constexpr int kDeviceAllocator = 0;
inline constexpr int kMemTypeDefault = 0;
inline constexpr int kElementFloat = 1;

struct ApiBase {
    const void* const* (*get_api)(std::uint32_t version);
    const char* (*get_version_string)();
};

// The entries of the function table, by their place in it.
enum class Entry : std::size_t {
    GetErrorMessage = 2,
    CreateEnv = 3,
    CreateSession = 7,
    Run = 9,
    CreateSessionOptions = 10,
    SetSessionGraphOptimizationLevel = 23,
    SetIntraOpNumThreads = 24,
    SessionGetOutputCount = 31,
    SessionGetOutputName = 37,
    CreateTensorWithDataAsOrtValue = 49,
    IsTensor = 50,
    GetTensorMutableData = 51,
    GetTensorElementType = 60,
    GetDimensionsCount = 61,
    GetDimensions = 62,
    GetTensorTypeAndShape = 65,
    CreateMemoryInfo = 68,
    AllocatorFree = 76,
    GetAllocatorWithDefaultOptions = 78,
    ReleaseEnv = 92,
    ReleaseStatus = 93,
    ReleaseMemoryInfo = 94,
    ReleaseSession = 95,
    ReleaseValue = 96,
    ReleaseTensorTypeAndShapeInfo = 99,
    ReleaseSessionOptions = 100,
};

// The signature of each entry.
template <Entry E>
struct Signature;
#define ZV_ORT_ENTRY(name, ...)     \
    template <>                     \
    struct Signature<Entry::name> { \
        using type = __VA_ARGS__;   \
    };
ZV_ORT_ENTRY(GetErrorMessage, const char* (*)(const Status*))
ZV_ORT_ENTRY(CreateEnv, Status* (*)(int level, const char* log_id, Env** out))
ZV_ORT_ENTRY(CreateSession,
             Status* (*)(const Env*, const char* model_path, const SessionOptions*, Session** out))
ZV_ORT_ENTRY(Run, Status* (*)(Session*, const RunOptions*, const char* const* input_names,
                              const Value* const* inputs, std::size_t input_count,
                              const char* const* output_names, std::size_t output_count,
                              Value** outputs))
ZV_ORT_ENTRY(CreateSessionOptions, Status* (*)(SessionOptions** out))
ZV_ORT_ENTRY(SetSessionGraphOptimizationLevel, Status* (*)(SessionOptions*, int level))
ZV_ORT_ENTRY(SetIntraOpNumThreads, Status* (*)(SessionOptions*, int threads))
ZV_ORT_ENTRY(SessionGetOutputCount, Status* (*)(const Session*, std::size_t* out))
ZV_ORT_ENTRY(SessionGetOutputName,
             Status* (*)(const Session*, std::size_t index, Allocator*, char** out))
ZV_ORT_ENTRY(CreateTensorWithDataAsOrtValue,
             Status* (*)(const MemoryInfo*, void* data, std::size_t byte_length,
                         const std::int64_t* shape, std::size_t shape_length, int element_type,
                         Value** out))
ZV_ORT_ENTRY(IsTensor, Status* (*)(const Value*, int* out))
ZV_ORT_ENTRY(GetTensorMutableData, Status* (*)(Value*, void** out))
ZV_ORT_ENTRY(GetTensorElementType, Status* (*)(const TensorTypeAndShapeInfo*, int* out))
ZV_ORT_ENTRY(GetDimensionsCount, Status* (*)(const TensorTypeAndShapeInfo*, std::size_t* out))
ZV_ORT_ENTRY(GetDimensions,
             Status* (*)(const TensorTypeAndShapeInfo*, std::int64_t* values, std::size_t count))
ZV_ORT_ENTRY(GetTensorTypeAndShape, Status* (*)(const Value*, TensorTypeAndShapeInfo** out))
ZV_ORT_ENTRY(CreateMemoryInfo, Status* (*)(const char* name, int allocator_type, int device,
                                           int mem_type, MemoryInfo** out))
ZV_ORT_ENTRY(AllocatorFree, Status* (*)(Allocator*, void* p))
ZV_ORT_ENTRY(GetAllocatorWithDefaultOptions, Status* (*)(Allocator** out))
ZV_ORT_ENTRY(ReleaseEnv, void (*)(Env*))
ZV_ORT_ENTRY(ReleaseStatus, void (*)(Status*))
ZV_ORT_ENTRY(ReleaseMemoryInfo, void (*)(MemoryInfo*))
ZV_ORT_ENTRY(ReleaseSession, void (*)(Session*))
ZV_ORT_ENTRY(ReleaseValue, void (*)(Value*))
ZV_ORT_ENTRY(ReleaseTensorTypeAndShapeInfo, void (*)(TensorTypeAndShapeInfo*))
ZV_ORT_ENTRY(ReleaseSessionOptions, void (*)(SessionOptions*))
#undef ZV_ORT_ENTRY

// One loaded runtime's function table.
class Api {
public:
    explicit Api(const void* const* table) : m_table(table) {}
    template <Entry E>
    typename Signature<E>::type get() const {
        return reinterpret_cast<typename Signature<E>::type>(
            const_cast<void*>(m_table[static_cast<std::size_t>(E)]));
    }

private:
    const void* const* m_table;
};

}  // namespace zv::matting::ort
