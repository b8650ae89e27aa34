#pragma once
// The log targets: the module path each log record names as its source, written between brackets
// on every line of "zarvelle.log". They are the system's own names and stay as they are, even
// where the folder layout here differs (the desktop-facing parts keep "zv_core::win::...").

#include <string_view>

namespace zv::core::log_target {

// The application (app/).
inline constexpr std::string_view kApp = "zarvelle_lib::app";
inline constexpr std::string_view kAppClean = "zarvelle_lib::clean";
inline constexpr std::string_view kAppColors = "zarvelle_lib::colors";
inline constexpr std::string_view kAppCommands = "zarvelle_lib::commands";
inline constexpr std::string_view kAppDragout = "zarvelle_lib::dragout";
inline constexpr std::string_view kAppExport = "zarvelle_lib::export";
inline constexpr std::string_view kAppGif = "zarvelle_lib::gif";
inline constexpr std::string_view kAppIntegration = "zarvelle_lib::integration";
inline constexpr std::string_view kAppInterval = "zarvelle_lib::interval";
inline constexpr std::string_view kAppMatting = "zarvelle_lib::matting";
inline constexpr std::string_view kAppOcrLayout = "zarvelle_lib::ocr_layout";
inline constexpr std::string_view kAppPerf = "zarvelle_lib::perf";
inline constexpr std::string_view kAppPhone = "zarvelle_lib::phone";
inline constexpr std::string_view kAppPins = "zarvelle_lib::pins";
inline constexpr std::string_view kAppPostprocess = "zarvelle_lib::postprocess";
inline constexpr std::string_view kAppQr = "zarvelle_lib::qr";
inline constexpr std::string_view kAppSelftest = "zarvelle_lib::selftest";
inline constexpr std::string_view kAppSettingsBackup = "zarvelle_lib::settings_backup";
inline constexpr std::string_view kAppState = "zarvelle_lib::state";
inline constexpr std::string_view kAppSteps = "zarvelle_lib::steps";
inline constexpr std::string_view kAppTray = "zarvelle_lib::tray";
inline constexpr std::string_view kAppUpdate = "zarvelle_lib::update";
inline constexpr std::string_view kAppWatermark = "zarvelle_lib::watermark";
inline constexpr std::string_view kAppWindows = "zarvelle_lib::windows";
inline constexpr std::string_view kAppWorkflow = "zarvelle_lib::workflow";

// The core library (zv-core/).
inline constexpr std::string_view kCoreClean = "zv_core::clean";
inline constexpr std::string_view kCoreConfig = "zv_core::config";
inline constexpr std::string_view kCoreLogger = "zv_core::logger";
inline constexpr std::string_view kCorePhoneServer = "zv_core::phone::server";
inline constexpr std::string_view kCorePin = "zv_core::pin";

// The desktop-facing parts of the core library (zv-desktop/).
inline constexpr std::string_view kWinClean = "zv_core::win::clean";
inline constexpr std::string_view kWinClipboard = "zv_core::win::clipboard";
inline constexpr std::string_view kWinGifrec = "zv_core::win::gifrec";
inline constexpr std::string_view kWinInputviz = "zv_core::win::inputviz";
inline constexpr std::string_view kWinPin = "zv_core::win::pin";
inline constexpr std::string_view kWinPresent = "zv_core::win::present";
inline constexpr std::string_view kWinShell = "zv_core::win::shell";
inline constexpr std::string_view kWinScroll = "zv_core::win::scroll";
inline constexpr std::string_view kWinService = "zv_core::win::service";
inline constexpr std::string_view kWinSteps = "zv_core::win::steps";

// The platform layer's X11 backend (platform/x11/).
inline constexpr std::string_view kPlatformX11 = "zv_platform::x11";

// Codes and text patterns (zv-qr/, zv-ocr/).
inline constexpr std::string_view kQrScan = "zv_qr::scan";
inline constexpr std::string_view kOcrPatterns = "zv_ocr::patterns";

// Recording (zv-media/).
inline constexpr std::string_view kMediaMp4 = "zv_media::mp4";
inline constexpr std::string_view kMediaWebcam = "zv_media::webcam";

// Text recognition (zv-ocr/): the engine's log target.
inline constexpr std::string_view kOcrEngine = "zv_ocr::win";

}  // namespace zv::core::log_target
