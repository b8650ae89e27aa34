#pragma once
// The phone receiver of the running program: `start_phone_receiver` brings it in line with the
// phone settings (started when enabled, stopped when not, restarted when the port, the pairing
// key or the interface language changed, left alone otherwise); `handle_phone_upload` is the
// application's side of every image a phone sends. What the phone commands read (the running
// receiver, the error of the last failed start, the pairing store) lives in one `PhoneRuntime`
// per program.
//
// Lock order: the settings' read lock is released before `receiver_lock` is taken; then
// `receiver_lock`, then the store's lock or `error_lock` (never both at once); the catalogue's
// read lock may be taken briefly inside `receiver_lock`. `upload_lock` is taken alone.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include "app/services.h"
#include "app/state.h"
#include "shell/shell.h"
#include "zv-phone/server.h"
#include "zv-phone/store.h"

namespace zv::app {

inline constexpr std::string_view kPhonePortBusy = "phone.portBusy";
inline constexpr std::string_view kPhoneNoNetwork = "phone.noNetwork";
// Decoding is the memory-hungry part of an upload (within the machine's pixel bound,
// `phone::machine_received_pixel_bound`): at most this many at once, whatever number of requests
// is in progress.
inline constexpr std::ptrdiff_t kMaxParallelDecodes = 2;
// The receiver listens only on the address it shows the phone: the machine's first address on a
// private network, found at each start (none found: it does not listen, and says so). The
// environment may fix another (tests listen on 127.0.0.x).
inline constexpr std::string_view kPhoneAddressVariable = "ZV_PHONE_ADDRESS";

struct RunningReceiver {
    std::string key;
    phone::PhoneServer server;
    std::string language;
    std::uint16_t configured_port = 0;
    std::string address;  // where it listens, dotted
};

// One of the program's services: the running receiver's uploads come within the services' life,
// and one that comes after they have gone is refused.
struct PhoneRuntime {
    // Over the program's state (which it keeps), its pipeline and its pages: "phone.json" beside
    // the state's library folder, the protection key of the pairing key in a private folder
    // beside "config.json".
    PhoneRuntime(std::shared_ptr<AppState> state, const CapturePipeline& pipeline,
                 const PageWindows& pages, const ServiceLife& life);

    const std::shared_ptr<AppState> state;
    // Every image a phone sends goes through the post-capture pipeline as a phone capture.
    const CapturePipeline& pipeline;
    // Told "phone:received" with the device's name after each image.
    const PageWindows& pages;
    const ServiceLife& life;

    std::mutex receiver_lock;
    std::optional<RunningReceiver> running;  // guarded by receiver_lock
    // The replay cache of the key the receiver last ran with; a restart with the same key keeps
    // it, and its file beside "phone.json" carries it over to the next run of the program.
    std::string replay_key;                      // guarded by receiver_lock
    std::shared_ptr<phone::ReplayGuard> replay;  // guarded by receiver_lock

    std::mutex error_lock;
    std::optional<std::string> error;  // guarded by error_lock

    // The one way to "phone.json"; its lock serialises every read-change-write.
    phone::PhoneStoreFile store;
    // Held while a phone image is in the post-capture pipeline.
    std::mutex upload_lock;
    std::counting_semaphore<kMaxParallelDecodes> decode_slots{kMaxParallelDecodes};
    // The address the environment fixed; empty: the private address found at each start.
    std::string bind_address;
};

// Never fails to its caller: the outcome is in the runtime's record, its error and the log.
void start_phone_receiver(PhoneRuntime& runtime);

// The PC name phones are shown: COMPUTERNAME, else the host name, cleaned and cut to 40
// characters; "PC" when nothing is left.
std::string pc_name();
// The hello answer: {"app":"Zarvelle","maxBytes":67108864,"name":...,"protocol":1,"version":...}.
std::string build_phone_info(std::string_view name);
// A device name as recorded: semicolons become spaces, then the cleaning of names with 40
// characters; "Phone" when nothing is left.
std::string clean_device_name(std::string_view device);

// Decodes (in at most two uploads at once), records the device, runs the pipeline with the image
// as a phone capture (one upload at a time) and emits "phone:received".
phone::UploadResult handle_phone_upload(PhoneRuntime& runtime, phone::PhoneUpload upload);

}  // namespace zv::app
