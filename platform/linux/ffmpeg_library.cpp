/*
 * Loads FFmpeg with dlopen when first asked and fills the table of entry points from it.
 * `media_library` opens the libraries for media files and resolves each name in the header's list;
 * `device_library` requires that to have worked and then adds the camera's library. Both keep
 * their outcome in a function-local static, so a failed load is not tried again in the same
 * process. `av` reads the table without a check and needs an earlier success.
 */
#include "platform/linux/ffmpeg_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <type_traits>
#include <vector>

#define ZV_FFMPEG_TEXT(x) #x
// The number goes through a second macro so that it is expanded before # turns it into text; a
// direct # would give the version macro's name.
#define ZV_FFMPEG_SONAME(name, major) "lib" name ".so." ZV_FFMPEG_TEXT(major)

namespace zv::platform::linux_os::ffmpeg {

// Each library comes after the ones it depends on.
const char* const kLibraries[5] = {
    ZV_FFMPEG_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
    ZV_FFMPEG_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
    ZV_FFMPEG_SONAME("swscale", LIBSWSCALE_VERSION_MAJOR),
    ZV_FFMPEG_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
    ZV_FFMPEG_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR),
};
const char* const kDeviceLibrary = ZV_FFMPEG_SONAME("avdevice", LIBAVDEVICE_VERSION_MAJOR);

namespace {

std::unexpected<core::CoreError> not_available(std::string_view why) {
    return core::fail_text(fmt::format("FFmpeg not available ({})", why));
}

// dlerror returns null when no error is pending, hence the fallback text.
std::string load_error() {
    const char* e = ::dlerror();
    return e ? e : "cannot be loaded";
}

core::Result<Api> load_media() {
    std::vector<void*> handles;
    for (const char* soname : kLibraries) {
        // RTLD_NOW resolves the libraries' own symbols here, so an unusable one fails now and not
        // in the middle of a recording.
        void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            // Taken before the dlclose calls, which could replace the pending message.
            const std::string why = load_error();
            for (void* h : handles) ::dlclose(h);
            return not_available(why);
        }
        handles.push_back(lib);
    }
    Api api{};
    const char* missing = nullptr;
    // Looks through the libraries in order and fills one slot of the table. Only the first missing
    // name is kept for the message; the search goes on, and the check after the list rejects the
    // whole table.
    auto get = [&](auto& slot, const char* name) {
        void* sym = nullptr;
        for (void* lib : handles)
            if ((sym = ::dlsym(lib, name)) != nullptr) break;
        if (!sym && !missing) missing = name;
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
    };
#define ZV_FFMPEG_GET(name) get(api.name, #name);
    ZV_FFMPEG_ENTRIES(ZV_FFMPEG_GET)
#undef ZV_FFMPEG_GET
    if (missing) {
        for (void* h : handles) ::dlclose(h);
        return not_available(fmt::format("{} is missing", missing));
    }
    // The libraries stay loaded for the life of the process.
    api.av_log_set_level(AV_LOG_ERROR);
    return api;
}

}  // namespace

const core::Result<Api>& media_library() {
    static const core::Result<Api> loaded = load_media();
    return loaded;
}

const Api& av() { return *media_library(); }

const core::Result<void>& device_library() {
    static const core::Result<void> loaded = []() -> core::Result<void> {
        if (const auto& media = media_library(); !media) return core::fail(media.error());
        void* lib = ::dlopen(kDeviceLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return not_available(load_error());
        using Register = decltype(&::avdevice_register_all);
        auto register_all = reinterpret_cast<Register>(::dlsym(lib, "avdevice_register_all"));
        if (!register_all) {
            ::dlclose(lib);
            return not_available("avdevice_register_all is missing");
        }
        register_all();
        return {};
    }();
    return loaded;
}

}  // namespace zv::platform::linux_os::ffmpeg
