/*
 * Brings the phone receiver in line with the settings and carries each uploaded image from its
 * bytes into the post-capture pipeline. A start settles key, address and language under
 * `receiver_lock`, compares them with the record in `rt.running`, and stops and replaces the
 * server only when something differs. The server's handler leads to `handle_phone_upload`, which
 * decodes under a semaphore, notes the device in the store, and then runs the pipeline one image
 * at a time. A failed start leaves its message key in `rt.error`, where the status of the phone
 * page picks it up.
 */
#include "app/phone/phone.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/identity.h"
#include "app/phone/phone_commands.h"
#include "app/state.h"
#include "zv-core/crypto_library.h"
#include "zv-core/log_targets.h"
#include "zv-core/logger.h"
#include "zv-core/unicode.h"
#include "zv-phone/auth.h"
#include "zv-phone/page.h"
#include "zv-phone/received_image.h"

namespace zv::app {
namespace {

namespace target = core::log_target;

bool phone_enabled(const AppState& state) {
    std::shared_lock guard(state.config_lock);
    return state.config.phone.enabled;
}

std::string catalogue_code(const AppState& state) {
    std::shared_lock guard(state.catalogue_lock);
    return std::string(state.catalogue.code);
}

// A clock set before 1970 gives a negative count, which becomes 0.
std::int64_t now_unix_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

// The key the receiver starts with: the stored one when it is well-formed; else the running
// receiver's, so that an emptied or damaged file never takes the pairing from a phone; else a new
// one. What was not stored is written back unless the file could not be read.
core::Result<std::string> receiver_key(PhoneRuntime& rt) {
    // Held from the load to the save, so that no other change of the file falls between them and
    // is lost. The caller must hold `receiver_lock`, because `rt.running` is read below.
    std::lock_guard guard(rt.store.lock());
    phone::LoadedStore loaded = rt.store.load();
    if (phone::is_valid_pairing_key(loaded.store.key)) return loaded.store.key;
    std::string key;
    if (rt.running && phone::is_valid_pairing_key(rt.running->key))
        key = rt.running->key;
    else
        key = ZV_TRY(phone::make_pairing_key());
    // A file that could not be read may still hold a key and devices, and saving here would
    // overwrite them. A failed save is ignored: the key still serves this run, and later calls
    // find it in `rt.running`.
    if (loaded.read != phone::StoreRead::Unreadable) {
        loaded.store.key = key;
        (void)rt.store.save(loaded.store);
    }
    return key;
}

void set_error(PhoneRuntime& rt, std::optional<std::string> error) {
    std::lock_guard guard(rt.error_lock);
    rt.error = std::move(error);
}

}  // namespace

// The store's initialiser reads the member `state`, because the parameter has been moved from by
// then; `state` must stay declared before `store`. Pipeline, pages and life are held by reference
// and must outlive the runtime.
PhoneRuntime::PhoneRuntime(std::shared_ptr<AppState> state_, const CapturePipeline& pipeline_,
                           const PageWindows& pages_, const ServiceLife& life_)
    : state(std::move(state_)),
      pipeline(pipeline_),
      pages(pages_),
      life(life_),
      store(state->library_dir, phone::KeyProtector(state->config_path.parent_path() / "keys" /
                                                    "data-protection.key")) {
    // Read once, at construction. An unset and an empty variable both leave `bind_address` empty,
    // which selects the search for a private address.
    if (const char* address = std::getenv(std::string(kPhoneAddressVariable).c_str());
        address && *address)
        bind_address = address;
}

std::string pc_name() {
    std::string name;
    // The host name is asked for only when COMPUTERNAME is unset; a value that is not UTF-8 is
    // dropped without trying the host name.
    if (const char* env = std::getenv("COMPUTERNAME")) {
        if (core::is_valid_utf8(env)) name = env;
    } else {
        // Zeroed, and one byte longer than the size passed on, so the text is terminated even when
        // a long host name is cut.
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) == 0 && core::is_valid_utf8(host)) name = host;
    }
    name = phone::truncate_chars(name, phone::kMaxDeviceChars);
    return name.empty() ? "PC" : name;
}

std::string build_phone_info(std::string_view name) {
    nlohmann::ordered_json info;
    info["app"] = "Zarvelle";
    info["maxBytes"] = phone::kMaxUploadBytes;
    info["name"] = std::string(name);
    info["protocol"] = 1;
    info["version"] = std::string(kAppVersion);
    // Compact, on one line. With the `replace` handler a malformed byte in the name becomes
    // U+FFFD, where the default handler would throw.
    return info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string clean_device_name(std::string_view device) {
    std::string text(device);
    // Done before the cut and one for one, so the length does not change: "Ann;s phone" becomes
    // "Ann s phone".
    std::replace(text.begin(), text.end(), ';', ' ');
    std::string name = phone::truncate_chars(text, phone::kMaxDeviceChars);
    return name.empty() ? "Phone" : name;
}

void start_phone_receiver(PhoneRuntime& rt) {
    const std::shared_ptr<AppState>& state = rt.state;
    const bool enabled = phone_enabled(*state);
    const std::uint16_t port = [&] {
        std::shared_lock guard(state->config_lock);
        return state->config.phone.port;
    }();
    // Held to the end, over both stop and start, so two callers cannot both see a change and start
    // two servers. `handle_phone_upload` does not take this lock itself.
    std::lock_guard guard(rt.receiver_lock);
    if (!enabled) {
        std::optional<RunningReceiver> old = std::exchange(rt.running, std::nullopt);
        if (old) {
            phone::stop_phone_server(old->server);
            core::log_info(target::kAppPhone, "phone receiver stopped");
        }
        // Being switched off is no error, so the message of an earlier failed start goes too.
        set_error(rt, std::nullopt);
        return;
    }
    // Every upload is authenticated and opened with libcrypto: without it the receiver does not
    // start, and says why.
    if (const auto& crypto = core::crypto_library(); !crypto) {
        core::log_warn(target::kAppPhone, "phone receiver: {}",
                       core::format_core_error(crypto.error()));
        // The same message key stands for a missing library, a failed key and a server that did
        // not start; only the log tells them apart.
        set_error(rt, std::string(kPhonePortBusy));
        return;
    }
    // Must come before the old receiver is stopped: its key in `rt.running` is the fallback when
    // the file has none.
    auto key = receiver_key(rt);
    if (!key) {
        core::log_warn(target::kAppPhone, "phone receiver: {}",
                       core::format_core_error(key.error()));
        set_error(rt, std::string(kPhonePortBusy));
        return;
    }
    std::string address = rt.bind_address;
    if (address.empty()) {
        const Ipv4List hosts = select_phone_hosts(probe_local_addresses());
        if (hosts.empty()) {
            if (std::optional<RunningReceiver> old = std::exchange(rt.running, std::nullopt)) {
                phone::stop_phone_server(old->server);
                core::log_info(target::kAppPhone, "phone receiver stopped");
            }
            core::log_info(target::kAppPhone,
                           "phone receiver: no address on a private network; not listening");
            set_error(rt, std::string(kPhoneNoNetwork));
            return;
        }
        address = dotted(hosts.front());
    }
    const std::string language = catalogue_code(*state);
    // The port compared is the configured one, not the one the server reports. The PC name is not
    // compared, so a changed name reaches the hello answer only with the next restart.
    if (rt.running && rt.running->configured_port == port && rt.running->key == *key &&
        rt.running->language == language && rt.running->address == address)
        return;
    // The old server goes first, since the new one may need the same address and port. If the new
    // start then fails, no receiver is left and the next call tries again.
    if (rt.running) {
        phone::stop_phone_server(rt.running->server);
        rt.running.reset();
    }
    phone::PhoneServerConfig config;
    config.key = *key;
    config.info = build_phone_info(pc_name());
    {
        // The page's texts are fixed here for the life of the server, which is why a change of
        // language needs a restart.
        std::shared_lock catalogue(state->catalogue_lock);
        config.page = phone::compose_upload_page(state->catalogue);
    }
    // `replay_key` is kept apart from `rt.running`, so the guard is recognised as belonging to
    // this key even after the receiver was switched off or failed to start.
    if (rt.replay_key != *key || !rt.replay) {
        rt.replay = std::make_shared<phone::ReplayGuard>(phone::phone_nonces_path(rt.store.path()));
        rt.replay_key = *key;
    }
    config.replay = rt.replay;
    config.bind_address = address;
    // The handler holds `rt` by plain reference, so it must get hold of the services' life before
    // touching it, and keeps that hold until the upload is answered.
    config.handler = [&rt,
                      life = rt.life.weak()](phone::PhoneUpload upload) -> phone::UploadResult {
        const auto alive = life.lock();
        if (!alive) return std::unexpected(phone::UploadFailure{503, "disabled"});
        return handle_phone_upload(rt, std::move(upload));
    };
    auto server = phone::start_phone_server(port, std::move(config));
    if (!server) {
        core::log_warn(target::kAppPhone, "phone receiver: {}",
                       core::format_core_error(server.error()));
        set_error(rt, std::string(kPhonePortBusy));
        return;
    }
    core::log_info(target::kAppPhone, "phone receiver: listening on {}:{}", address,
                   server->port());
    set_error(rt, std::nullopt);
    // Recorded only once the server listens. An upload may arrive before this line, which is fine
    // because the handler does not read the record.
    rt.running = RunningReceiver{*key, std::move(*server), language, port, address};
}

phone::UploadResult handle_phone_upload(PhoneRuntime& rt, phone::PhoneUpload upload) {
    // Asked again for each upload, because the setting can be switched off before the receiver has
    // been stopped.
    if (!phone_enabled(*rt.state)) return std::unexpected(phone::UploadFailure{503, "disabled"});
    core::Result<core::Image> image = [&] {
        // The machine's bound for the decodes that may run at once.
        static const std::uint64_t bound =
            phone::machine_received_pixel_bound(static_cast<unsigned>(kMaxParallelDecodes));
        // Waits instead of refusing: a third upload blocks here until one of the two decodes ends.
        rt.decode_slots.acquire();
        auto decoded = phone::decode_received_image(upload.bytes, bound);
        rt.decode_slots.release();
        return decoded;
    }();
    // Swapping with an empty temporary frees the memory at once, where `clear` would keep the
    // capacity. The upload may still wait for `upload_lock` with its decoded image.
    phone::Bytes().swap(upload.bytes);
    if (!image) {
        core::log_warn(target::kAppPhone, "phone: undecodable image from {}: {}", upload.peer,
                       core::format_core_error(image.error()));
        return std::unexpected(phone::UploadFailure{415, "unsupported"});
    }
    const std::string device = clean_device_name(upload.device);
    core::log_info(target::kAppPhone, "phone: {}x{} from '{}' ({})", image->width, image->height,
                   device, upload.peer);
    (void)rt.store.update([&](phone::LoadedStore& loaded) {
        // Recorded before the pipeline runs, so a phone is remembered even when its image then
        // fails there.
        phone::record_device(loaded.store, device, now_unix_ms());
        return true;
    });

    // Taken only after decoding, so another image can be decoded while one is in the pipeline.
    // Held past the event, so events follow the order in which images went through.
    std::lock_guard guard(rt.upload_lock);
    core::CapturedImage capture;
    capture.mode = core::CaptureMode::Region;
    capture.source = core::CaptureSource::phone(device);
    // The size must be read before the image is moved below. A 4032x3024 photo gives the rectangle
    // {0, 0, 4032, 3024}.
    capture.rect = {0, 0, static_cast<std::int32_t>(image->width),
                    static_cast<std::int32_t>(image->height)};
    capture.notice = "phone.received:" + device;
    capture.image = std::move(*image);
    core::Status done;
    // An exception becomes an ordinary error here, so the phone gets its 500 answer instead of the
    // exception leaving the handler.
    try {
        auto stored = rt.pipeline.postprocess(std::move(capture));
        if (!stored) done = std::unexpected(stored.error());
    } catch (const std::exception& e) {
        done = std::unexpected(core::CoreError::other(e.what()));
    }
    if (!done) {
        core::log_warn(target::kAppPhone, "phone: pipeline failed: {}",
                       core::format_core_error(done.error()));
        return std::unexpected(phone::UploadFailure{500, "failed"});
    }
    // The payload is JSON text, so the name is sent quoted and escaped.
    rt.pages.emit("phone:received", nlohmann::json(device).dump());
    return {};
}

}  // namespace zv::app
