/*
 * Holds the expected keys and English texts as compile-time tables, with no logic of its own. The
 * families spell out the whole key set, each as a shared prefix and a list of the names after it,
 * and the total is the sum of their counts. The native texts then name full keys from those same
 * families with their wording, and the last table lists the names allowed between braces in a
 * text. The tables repeat each other on purpose, so a new key has to be entered in its family's
 * list, in that family's count and in the total, and also among the native texts if the native
 * side translates it.
 */
#pragma once
// The catalogue's key set and the native side's own texts, as the tests check them.

#include <string_view>

namespace zv::core::testing {

struct KeyFamily {
    std::string_view prefix;
    int count;
    std::string_view rests;  // the key after the prefix, ", "-separated, in document order
};

// All 53 families in document order; the last one holds the button to the maker's web site.
// clang-format off
inline constexpr KeyFamily kKeyFamilies[] = {
    {"app.", 2, "name, tagline"},
    {"nav.", 15,
     "home, general, capture, hotkeys, output, about, settings, history, privacy, "
     "workflows, steps, windows, phone, colors, watermark"},
    {"common.", 11, "on, off, change, reset, browse, default, saved, cancel, close, ok, print"},
    {"home.", 52,
     "title, subtitle, region, regionDesc, window, windowDesc, fullscreen, "
     "fullscreenDesc, all, phone, allDesc, lastRegion, lastRegionDesc, monitors, "
     "monitorLabel, primary, captureMonitor, lastCapture, noCapture, perf, size, speed, "
     "hotkeyProblem, hotkeyProblemHint, hotkeyProblemAction, snippingWarn, snippingFix, "
     "tipsTitle, tips, delay, delayDesc, fixed, fixedDesc, statsTitle, stats.today, "
     "stats.week, stats.total, stats.streak, stats.pins, recent, viewAll, scroll, "
     "scrollDesc, text, textDesc, steps, stepsDesc, gif, gifDesc, video, videoDesc, "
     "hotkeyApps"},
    {"general.", 29,
     "title, language, languageDesc, language.system, theme, themeDesc, theme.system, "
     "theme.light, theme.dark, startup, startupDesc, taskbar, taskbarDesc, alwaysOnTop, "
     "alwaysOnTopDesc, closeToTray, closeToTrayDesc, trayClick, trayClickDesc, "
     "trayClick.open, trayClick.region, closeToBackground, closeToBackgroundDesc, "
     "startupDescNoTray, noTrayHost, checkUpdates, checkUpdatesDesc, autoUpdate, "
     "autoUpdateDesc"},
    {"capture.", 61,
     "title, cursor, cursorDesc, magnifier, magnifierDesc, crosshair, crosshairDesc, "
     "detectWindows, detectWindowsDesc, detectElements, detectElementsDesc, "
     "windowCorners, windowCornersDesc, windowShadow, windowShadowDesc, confirmRegion, "
     "confirmRegionDesc, preview, previewDesc, previewSeconds, previewSecondsDesc, "
     "delay, delayDesc, fixedSizes, fixedSizesDesc, openEditor, openEditorDesc, gifFps, "
     "gifFpsDesc, gifMax, gifMaxDesc, videoFps, videoFpsDesc, videoAudio, "
     "videoAudioDesc, videoMic, videoMicDesc, videoWebcam, videoWebcamDesc, videoMax, "
     "videoMaxDesc, seconds, previewKeep, inputClicks, inputClicksDesc, inputKeys, "
     "inputKeysDesc, inputKeysMode, inputKeysModeDesc, inputKeysAllDesc, "
     "inputKeysShortcuts, inputKeysAll, inputPosition, inputPosBottomCenter, "
     "inputPosBottomLeft, inputPosBottomRight, inputPosTopCenter, inputSize, "
     "inputSizeSmall, inputSizeMedium, inputSizeLarge"},
    {"hotkeys.", 52,
     "title, desc, region, activeWindow, fullscreen, allMonitors, lastRegion, press, none, "
     "status.registered, status.disabled, status.inUse, status.invalid, status.failed, "
     "status.duplicate, status.unavailable, noGlobal, noGlobalHint, copyCommand, assigned, "
     "desktopRefused, desktopCancelled, restoreDefaults, inUseHelp, scrolling, text, steps, gif, "
     "pinClipboard, present, video, colorPicker, pinLast, releasePins, key.ctrl, key.alt, "
     "key.shift, key.super, key.print, key.pause, key.scrollLock, key.insert, key.delete, "
     "key.home, key.end, key.pageUp, key.pageDown, key.space, key.tab, key.enter, "
     "key.backspace, key.escape"},
    {"output.", 22,
     "title, afterCapture, clipboard, clipboardDesc, clipboard.image, clipboard.file, "
     "clipboard.both, clipboard.none, autoSave, autoSaveDesc, folder, folderDesc, "
     "openFolder, pattern, patternDesc, patternPreview, conflict, conflictDesc, "
     "conflict.increment, conflict.timestamp, copyPath, copyPathDesc"},
    {"about.", 32,
     "title, version, local, privacy, terms, contact, logs, config, diagnostics, "
     "diagnosticsCopied, files, filesDesc, diagnosticsTitle, diagnosticsDesc, website, "
     "bizTitle, bizVerify, biz.company.label, biz.company, biz.ceo.label, biz.ceo, "
     "biz.reg.label, biz.reg, biz.mailorder.label, biz.mailorder, biz.address.label, "
     "biz.address, biz.phone.label, biz.phone, biz.email.label, copyright, serviceBy"},
    {"palette.", 3, "placeholder, empty, trigger"},
    {"overlay.", 4, "hint, hintConfirm, colorCopied, hintFixed"},
    {"tray.", 42,
     "tooltip, region, window, fullscreen, all, lastRegion, open, settings, startup, "
     "exit, delay, fixed, history, closePins, releasePins, scroll, scrollH, text, "
     "steps, gif, video, gifStop, recPause, interval, intervalStop, toolbar, "
     "alwaysOnTop, pinClipboard, present, colorPicker, colors, pinLast, reopenPin, qr, "
     "hideIcons, background, backgroundHow, more, record, pins, tools, options"},
    {"preview.", 19,
     "copy, save, saveAs, openFolder, delete, close, copied, savedTo, deleted, retry, "
     "chooseLocation, clipboardFallback, pin, edit, copyFile, copiedFile, copyHint, "
     "saveTitle, saveRecordingTitle"},
    {"error.", 21,
     "title, invalidImage, emptySelection, tooLarge, encode, capture, windowGone, "
     "clipboard, clipboardRefused, save, openFailed, hotkey, config, unknown, startup, startupNoWebView, "
     "autostart, history, clipboardNoImage, noDisplay, notAllowed"},
    {"countdown.", 1, "label"},
    {"pin.", 20,
     "copy, copyText, actualSize, opacity, lock, clickThrough, close, closeAll, save, "
     "edit, reset, rotateRight, rotateLeft, flipH, flipV, clickThroughOn, saved, "
     "noLast, readingText, noClosed"},
    {"onboard.", 16,
     "title, progress, capture, pin, history, startup, enable, open, dismiss, done, "
     "printScreen, fix, assign, viewer, setDefault, regionKey"},
    // "tooMany" was added for the limit on ids: a history call with more than 500 ids answers it.
    {"history.", 63,
     "title, search, searchShort, all, favorites, allApps, empty, noResults, today, yesterday, pin, "
     "pinned, favorite, unfavorite, delete, deleted, tags, tagsPlaceholder, duplicate, "
     "rebuilt, clear, clearConfirm, cleared, openFolder, paused, loadMore, count, "
     "settingsTitle, enabled, enabledDesc, keep, keepDesc, unlimited, capturedAt, app, "
     "windowTitle, savedFile, size, edit, selected, select, selectAll, copyFiles, "
     "exportPdf, exportFolder, clearSelection, exported, pdfSaved, copiedFiles, "
     "deleteConfirm, selectHint, editAgain, bugReport, bugReportTip, bugReportSaved, "
     "bugReportWorking, tooMany, label.region, label.window, label.monitor, label.all, "
     "label.phone, label.capture"},
    {"editor.", 125,
     "title, saveTitle, tool.select, tool.arrow, tool.line, tool.rect, tool.ellipse, "
     "tool.pen, tool.text, tool.marker, tool.highlight, tool.blur, tool.pixelate, "
     "tool.step, tool.crop, undo, redo, delete, zoomFit, pin, width, fill, rounded, textBg, "
     "low, medium, high, cropReset, tool.cut, cutHint, cutDone, tool.stamp, torn, "
     "tornBottom, tornAll, unsaved, unsavedBadge, loadFailed, resumed, beautify, "
     "beautifyTip, background, bgNone, padding, padS, padM, padL, corners, shadow, "
     "tool.spotlight, tool.magnify, tool.callout, preset.group, preset.slot, preset.tip, "
     "preset.applied, preset.saved, preset.notTool, crop.aspect, crop.free, crop.custom, "
     "crop.ratioW, crop.ratioH, crop.width, crop.height, crop.exactTip, crop.clamped, "
     "align.group, align.toCanvas, align.count, align.left, align.hcenter, align.right, "
     "align.top, align.vcenter, align.bottom, align.distH, align.distV, expand.button, "
     "expand.tip, expand.all, expand.sides, expand.top, expand.right, expand.bottom, "
     "expand.left, expand.color, expand.transparent, expand.custom, clip.copied, "
     "clip.pasted, clip.empty, keys.title, keys.footer, keys.zoomTitle, keys.groupTools, "
     "keys.groupPresets, keys.groupObjects, keys.groupView, keys.shapes, keys.draw, "
     "keys.textCallout, keys.redact, keys.stepStamp, keys.spotMagnify, keys.cropCut, "
     "keys.presetApply, keys.presetSave, keys.multiSelect, keys.selectAll, keys.nudge, "
     "keys.nudge10, keys.noSnap, keys.copyPaste, keys.duplicate, keys.fit, keys.actual, "
     "keys.zoom, keys.pan, keys.undoRedo, keys.copyImage, keys.toggle, keys.click, "
     "keys.drag, keys.delete"},
    {"scroll.", 8, "hint, hintDragOnly, label, partial, fixSeams, fixSeamsHint, failed, noMovement"},
    {"ocr.", 53,
     "hint, hintDragOnly, title, extract, working, copy, copied, valueCopied, empty, failed, "
     "noLanguage, showImage, open, copyValue, hasText, localNote, liveHint, language, "
     "languageDesc, languageAuto, keepLines, keepLinesDesc, kind.url, kind.email, "
     "kind.phone, kind.date, kind.price, kind.code, kind.qr, kind.barcode, "
     "copyMarkdown, markdownCopied, views, view.text, view.textHint, view.layout, "
     "view.layoutHint, view.paragraphs, view.paragraphsHint, view.table, "
     "view.tableHint, view.markdown, view.markdownHint, table.copy, table.csv, "
     "table.markdown, table.html, table.copied, table.csvName, table.markdownName, "
     "table.htmlName, formatCopied, tooLarge"},
    {"interval.", 23,
     "title, tileDesc, desc, every, count, area, area.screen, area.window, area.last, "
     "area.all, note, start, stop, started, done, seconds, minutes, shots, "
     "untilStopped, skipped, collection, running, noRegion"},
    {"present.", 2, "hint, breakHint"},
    {"redact.", 15,
     "button, tip, working, none, textUnchecked, facesUnchecked, already, done, "
     "kind.email, kind.phone, kind.rrn, kind.card, kind.account, kind.ip, kind.face"},
    {"report.", 18,
     "title, summary, environment, steps, stepsPlaceholder, expected, actual, "
     "placeholder, screenshots, text, app, window, time, size, os, version, displays, "
     "codes"},
    {"compare.", 11,
     "title, before, after, mode.slider, mode.diff, mode.side, slider, working, same, "
     "changed, sizeDiffers"},
    {"collections.", 31,
     "title, all, new, newTitle, namePlaceholder, addTo, added, removeFrom, removeHere, "
     "removed, count, export, exportTitle, exportPdf, exportPdfDesc, exportMd, "
     "exportMdDesc, exportHtml, exportHtmlDesc, exported, rename, renameTitle, delete, "
     "deleteConfirm, deleted, emptyHint, empty, exportedAt, quickDefault, quickAdd, "
     "quickAdded"},
    {"privacy.", 25,
     "leavesTitle, ai, aiDesc, off, upload, uploadDesc, never, metadata, metadataDesc, "
     "none, keptTitle, autoRedact, autoRedactDesc, titles, titlesDesc, text, textDesc, "
     "clearText, clearTextConfirm, clearedText, excluded, excludedDesc, library, "
     "libraryDesc, openLibrary"},
    {"workflow.", 38,
     "lead, templates, blank, blankDesc, mine, empty, tpl.bug, tpl.error, tpl.text, "
     "untitled, when, when.app, when.titleContains, when.textContains, when.titlePh, "
     "addStep, noSteps, removeStep, up, step.redact, step.resize, step.ocr, step.tag, "
     "step.favorite, step.collection, step.save, step.copyImage, step.copyPath, "
     "step.copyText, step.pin, saveDefault, textNote, renameTitle, deleteConfirm, "
     "limit, done, partial, step.watermark"},
    {"steps.", 45,
     "bubble, bubbleTray, defaultTitle, say.clickLabel, say.clickWindow, say.click, "
     "say.rightClickLabel, say.rightClick, say.doubleClickLabel, say.key, say.window, "
     "stepN, recordedAt, recordedAtOne, kind.click, kind.key, kind.window, describe, deleteStep, "
     "recording, recordingHint, stop, heroTitle, heroDesc, point1, point2, point3, "
     "start, newRecording, noSteps, docTitle, count, export, discard, again, "
     "exportTitle, exportHtml, exportHtmlDesc, exportPdfDesc, exportMdDesc, "
     "exportImages, exportImagesDesc, replaceConfirm, discardConfirm, none"},
    {"gif.", 7, "hint, hintDragOnly, title, copied, skipped, savedDefault, keptTemp"},
    {"video.", 6, "title, titleAudio, failed, noWebcam, webcamStopped, noSound"},
    {"trim.", 9, "button, start, end, length, apply, working, done, tooShort, failed"},
    {"toolbar.", 11,
     "label, drag, expand, full, close, shrink, more, saveFolder, groupCapture, "
     "groupRecord, groupTools"},
    {"windows.", 27,
     "startTitle, startupDesc, toolbar, toolbarDesc, pinTitle, pinStep1, pinStep2, "
     "pinStep3, pinNote, viewerTitle, viewer, viewerDesc, defaultSome, defaultNone, "
     "makeDefault, unregister, state.on, state.off, state.stale, editVerbTitle, "
     "editVerbDesc, openImageDesc, settingsOpened, registerFailed, progName, progDesc, "
     "editVerb"},
    {"viewer.", 25,
     "tools, prev, next, zoomOut, zoomIn, actual, fit, rotate, copy, pin, edit, reveal, "
     "delete, openImage, fullscreen, empty, dropHint, cannotDecode, images, "
     "deleteConfirm, deleted, notFound, changed, unsupported, deleteFailed"},
    {"colors.", 48,
     "hint, added, copyFailed, desc, pickTitle, pickDesc, pick, assign, click, "
     "keyClick, keyShift, keyTab, keyC, keyEsc, format, format.hex, format.hexBare, "
     "format.rgb, format.hsl, format.css, history, empty, addLabel, add, copyPalette, "
     "clear, clearTitle, clearConfirm, copyAs, copied, useText, useBackground, remove, "
     "invalid, contrast, foreground, background, swap, ratio, sampleLarge, "
     "sampleNormal, normalAA, normalAAA, largeAA, largeAAA, uiComponents, pass, fail"},
    {"pins.", 4, "restore, restoreDesc, tipsTitle, tips"},
    {"qr.", 73,
     "title, desc, type.url, type.text, type.wifi, type.contact, type.email, "
     "type.phone, f.url, f.text, f.textHint, f.ssid, f.auth, auth.wpa, auth.wep, "
     "auth.nopass, f.password, f.hidden, f.firstName, f.lastName, f.org, f.jobTitle, "
     "f.phone, f.email, f.website, f.address, f.note, f.to, f.subject, f.body, "
     "f.number, show, hide, opt.ecc, ecc.L, ecc.M, ecc.Q, ecc.H, opt.eccHint, opt.size, "
     "opt.margin, margin.0, margin.2, margin.4, margin.8, opt.colors, opt.fg, opt.bg, "
     "opt.transparent, opt.reset, meta, lowContrast, placeholder, copyImage, savePng, "
     "saveSvg, copySvg, copied, svgCopied, saved, err.empty, err.url, err.ssid, "
     "err.password, err.wpaLength, err.contact, err.email, err.phone, err.tooLong, "
     "err.encode, err.color, err.margin, err.vcf"},
    {"scan.", 36,
     "kind.url, kind.wifi, kind.contact, kind.email, kind.phone, kind.sms, kind.text, "
     "from, back, localNote, openConfirm, openLink, copyLink, site, warn.insecure, "
     "warn.userInfo, warn.ipHost, warn.idn, warn.long, ssid, security, password, "
     "noPassword, hiddenNet, copyPassword, copySsid, passwordCopied, saveContact, "
     "contactSaved, copyAll, writeEmail, copyAddress, call, copyNumber, message, "
     "copyMessage"},
    {"settingsBackup.", 52,
     "title, section.pins, section.clean, export, exportDesc, exportBtn, exported, "
     "import, importDesc, importBtn, fileType, backups, backupsDesc, restoreBtn, "
     "openFolder, noBackups, restoreTitle, reason.import, reason.reset, reason.restore, "
     "reason.other, reset, resetDesc, resetBtn, resetTitle, resetBody, resetConfirm, "
     "resetDone, previewTitle, previewFrom, previewBackup, previewConfig, changes, "
     "noChanges, backupNote, apply, imported, restored, notices, none, "
     "notice.pathMissing, notice.hotkeyInvalid, notice.stepDropped, notice.newerApp, "
     "error.tooLarge, error.notJson, error.notSettings, error.newer, error.invalid, "
     "error.read, error.write, error.backup"},
    {"update.", 21,
     "title, checkNow, checking, upToDate, available, released, youHave, lastChecked, "
     "lastCheckFailed, "
     "never, off, notes, download, later, error, ready, restartNow, updated, "
     "updatedFrom, installFailed, openFailed"},
    {"fmt.", 35,
     "title, format, about.png, about.jpeg, about.webp, about.avif, about.bmp, "
     "about.tiff, lossless, lossy, optimizePng, optimizePngDesc, quality, qualityDesc, "
     "chroma, chromaDesc, chroma.444, chroma.420, progressive, progressiveDesc, "
     "webpMode, webpModeDesc, speed, speedDesc, maxSize, maxSizeDesc, maxWidth, "
     "maxHeight, noLimit, strip, stripDesc, estimate, estimateLast, estimateSample, "
     "saving"},
    {"clean.", 29,
     "dndHint, title, hideNow, hideNowDesc, hideIcons, hideIconsDesc, wallpaper, "
     "wallpaperDesc, wallpaperUnsupported, noNotificationSettings, notificationSettingsFailed, "
     "wallpaperColor, colorGraphite, "
     "colorBlack, "
     "colorLight, colorBlue, colorTeal, screenshots, screenshotsDesc, dnd, dndDesc, "
     "notifications, notificationsShown, notificationsQuiet, notificationsUnknown, "
     "openNotifications, restoreNote, iconsHidden, iconsShown"},
    {"watermark.", 73,
     "title, tip, type, text, logo, placeholder, defaultText, font.sans, font.serif, "
     "font.mono, bold, shadow, size, color, customColor, chooseLogo, changeLogo, "
     "logoHint, logoMissing, logoInvalid, logoSize, position, tile, tileTip, "
     "pos.topLeft, pos.top, pos.topRight, pos.left, pos.center, pos.right, "
     "pos.bottomLeft, pos.bottom, pos.bottomRight, pos.tile, opacity, margin, angle, "
     "gap, applyPreset, savePreset, savePresetShort, remove, editorNote, presetSaved, "
     "presetLimit, presetMissing, notApplied, lead, auto, onSave, onSaveDesc, onCopy, "
     "onCopyDesc, autoPreset, autoPresetDesc, choosePreset, noPresets, autoNeedsPreset, "
     "presets, autoBadge, edit, duplicate, delete, deleteConfirm, copySuffix, "
     "editPreset, newPreset, name, previewLabel, previewNote, empty, editorTip, tokens"},
    {"dragout.", 4, "hint, copied, failed, button"},
    {"a11y.", 13,
     "skipToContent, navigation, textSize, moveUp, moveDown, deleteWorkflow, rerunOcr, "
     "openWebsite, sendEmail, needsAttention, filter, legalDocs, canvas"},
    {"shortcuts.", 9, "title, short, global, overlay, preview, main, filter, editorNote, change"},
    {"matting.", 27,
     "button, tip, title, consent, local, sources, removeLater, download, downloading, "
     "working, workingHint, failed, nothingFound, resultTitle, resultHint, "
     "cancelledRun, notInstalled, downloadFailed, cancelled, busy, busyDownloading, "
     "settingsTitle, settingsInstalled, settingsPartial, settingsNone, delete, deleted"},
    {"phone.", 44,
     "title, enable, enableDesc, howTitle, how1, how2, how3, qrLabel, pairTitle, step1, "
     "getApp, step2, step3, browserHint, copyLink, linkCopied, devicesTitle, "
     "deviceLine, noDevices, forget, newKey, newKeyDesc, newKeyConfirm, newKeyDone, "
     "privacyTitle, privacyNote, firewallNote, received, failed, portBusy, noNetwork, "
     "page.title, page.hint, page.pick, page.sending, page.sent, page.failed, "
     "page.noKey, page.unsupported, web.how2, web.how3, web.step1, web.step2, "
     "web.step3"},
    {"rec.", 9,
     "bar.recording, bar.paused, bar.pause, bar.resume, bar.stop, bar.stopButton, bar.rate, "
     "bar.dialog, screenLost"},
    {"setup.", 46,
     "title, open, openDesc, progress, later, back, next, start, finish, tryNow, "
     "welcomeTitle, welcomeDesc, keysTitle, keysDesc, keyOk, keyHeld, keysConflict, "
     "keysApps, keysUnknown, keysSnipping, assign, recheck, keysAllGood, resetKeys, "
     "keysLater, assigned, assignedSome, afterTitle, afterDesc, clipboardDesc, "
     "autoSaveDesc, previewDesc, editorDesc, winTitle, winDesc, startupDesc, "
     "viewerTitle, viewerDesc, trayDesc, backgroundDesc, doneTitle, doneDesc, tipCapture, "
     "tipCaptureNoKey, tipToolbar, tipSearch"},
    {"site.", 2, "label, link"},
};
// clang-format on

// 1430 keys of the pages and the native side, "history.tooMany" for the limit on ids,
// "error.noDisplay" for a selection without a display, "history.rebuilt" for a damaged library
// replaced by a new one, "clean.noNotificationSettings" for a desktop without known notification
// settings, "video.noWebcam" and "video.webcamStopped" for a recording whose webcam could not
// be used, "steps.recordedAtOne" for the header of a guide of one step, and seven hotkey texts
// for a desktop that gives no global hotkeys, assigns its own triggers or refuses them,
// "rec.bar.rate" for the recording bar's frame rate, the history search's short hint for a
// narrow field, the names of the tray menu's five submenus, and "update.lastCheckFailed" for
// an update check that did not succeed, five texts for a desktop that shows no tray,
// "rec.bar.dialog" for the bar while the desktop asks what to share, "rec.screenLost" for a
// recording that ended early without the screen, "error.notAllowed", "update.openFailed" and
// "clean.notificationSettingsFailed" for a link or address the program does not open and the two
// openings the desktop refused, "rec.bar.stopButton" for the bar's stop button where the stop
// key is not grabbed, and the scrolling, text and GIF hints for a desktop that tells no program
// where windows are.
inline constexpr int kKeyCount = 1469;

// Unlike a family's names, the key here is complete, prefix included. The text is kept character
// for character: "…" is one character and not three dots, and the hints separate their parts with
// three spaces. Placeholders stay unfilled, as in "Copied {hex}", and their names come from the
// list at the end. Long texts are split into pieces that the compiler joins directly, so the space
// between two words must stand inside one of the pieces. Both views point at string literals,
// which live as long as the program, so nothing has to be owned or freed.
struct NativeText {
    std::string_view key;
    std::string_view english;
};

// The keys the native side translates itself (besides the multi-line "error.startup"), with
// their exact English texts.
inline constexpr NativeText kNativeTexts[] = {
    {"app.name", "Zarvelle"},
    {"overlay.hint",
     "Drag: region   Click: window   F: monitor   A: all   S: fixed   P: pin   E: edit   Tab: "
     "element   R: ruler   C: color   Esc: cancel"},
    {"overlay.hintConfirm", "Arrows: move   Shift+Arrows: resize   Enter: capture   Esc: cancel"},
    {"overlay.colorCopied", "Copied {hex}"},
    {"overlay.hintFixed", "{size}   Click: capture   S: next size   P: pin   Esc: cancel"},
    {"tray.tooltip", "Zarvelle"},
    {"tray.region", "Capture region"},
    {"tray.window", "Capture a window…"},
    {"tray.fullscreen", "Capture full screen"},
    {"tray.all", "Capture all monitors"},
    {"tray.lastRegion", "Repeat last region"},
    {"tray.open", "Open Zarvelle"},
    {"tray.settings", "Settings"},
    {"tray.startup", "Start when you sign in"},
    {"tray.exit", "Exit"},
    {"tray.delay", "Capture region in {n}s"},
    {"tray.fixed", "Fixed-size capture"},
    {"tray.history", "History"},
    {"tray.closePins", "Close all pins"},
    {"tray.releasePins", "Make pins clickable again"},
    {"tray.scroll", "Scrolling capture"},
    {"tray.scrollH", "Scrolling capture (horizontal)"},
    {"tray.text", "Text capture"},
    {"tray.steps", "Start/stop step recording"},
    {"tray.gif", "Record GIF"},
    {"tray.video", "Record video (MP4)"},
    {"tray.gifStop", "Stop GIF recording"},
    {"tray.recPause", "Pause / resume recording"},
    {"tray.interval", "Interval capture…"},
    {"tray.intervalStop", "Stop interval capture"},
    {"tray.toolbar", "Toolbar mode"},
    {"tray.alwaysOnTop", "Always on top"},
    {"tray.pinClipboard", "Pin clipboard image"},
    {"tray.present", "Presenter mode (zoom & draw)"},
    {"tray.colorPicker", "Pick a color from the screen"},
    {"tray.colors", "Colors…"},
    {"tray.pinLast", "Pin last capture"},
    {"tray.reopenPin", "Reopen closed pin"},
    {"tray.qr", "QR code generator…"},
    {"tray.hideIcons", "Hide desktop icons"},
    {"error.invalidImage", "The image data is invalid."},
    {"error.emptySelection", "The selected area is empty or outside the screen."},
    {"error.tooLarge", "The image is too large to process."},
    {"error.encode", "The image could not be encoded as PNG."},
    {"error.capture",
     "The screen could not be captured. A lock screen or a password prompt may be active."},
    {"error.windowGone", "Window capture failed because the target window closed."},
    {"error.clipboard",
     "Another app is using the clipboard. The capture is kept — try Copy again."},
    {"error.save", "The file could not be saved. Check the folder exists and you have permission."},
    {"error.hotkey", "This hotkey is not valid."},
    {"error.config", "Settings could not be saved."},
    {"error.unknown",
     "Something went wrong. Please try again — if it keeps happening, copy the diagnostics in "
     "About and send them to us."},
    {"error.startupNoWebView", "not installed"},
    {"countdown.label", "Esc to cancel"},
    {"pin.copy", "Copy"},
    {"pin.copyText", "Copy text"},
    {"pin.actualSize", "Actual size (100%)"},
    {"pin.opacity", "Opacity"},
    {"pin.lock", "Lock position"},
    {"pin.clickThrough", "Click-through"},
    {"pin.close", "Close"},
    {"pin.closeAll", "Close all pins"},
    {"pin.save", "Save"},
    {"pin.edit", "Edit"},
    {"pin.reset", "Reset view"},
    {"pin.rotateRight", "Rotate right"},
    {"pin.rotateLeft", "Rotate left"},
    {"pin.flipH", "Flip horizontal"},
    {"pin.flipV", "Flip vertical"},
    {"pin.clickThroughOn", "Click-through on — undo it from the tray menu"},
    {"pin.saved", "Saved {name}"},
    {"pin.readingText", "Reading text…"},
    {"editor.title", "Zarvelle Editor"},
    {"scroll.hint",
     "Drag the area to scroll or click a window · the page scrolls by itself · Esc cancels"},
    {"scroll.label", "Scrolling · Esc stops"},
    {"scroll.hintDragOnly", "Drag the area to scroll · the page scrolls by itself · Esc cancels"},
    {"ocr.hint", "Drag the area to read text from, or click a window · Esc to cancel"},
    {"ocr.hintDragOnly", "Drag the area to read text from · Esc to cancel"},
    {"ocr.copied", "Copied {n} characters"},
    {"ocr.empty", "No text was found in this image."},
    {"interval.collection", "Interval"},
    {"present.hint",
     "Wheel/↑↓ zoom · drag to draw (Shift: line) · R G B Y O P colour · T text · W/K "
     "white/blackboard · X break timer · Ctrl+Z undo · E erase · Ctrl+C copy · Esc exit"},
    {"present.breakHint", "Break · ↑/↓ minutes · Esc back"},
    {"report.title", "Bug report"},
    {"report.summary", "Summary"},
    {"report.environment", "Environment"},
    {"report.steps", "Steps to reproduce"},
    {"report.stepsPlaceholder", "(describe what you did on this screen)"},
    {"report.expected", "Expected result"},
    {"report.actual", "Actual result"},
    {"report.placeholder", "(write here)"},
    {"report.screenshots", "Screenshots"},
    {"report.text", "Recognised text"},
    {"report.app", "App"},
    {"report.window", "Window title"},
    {"report.time", "Created"},
    {"report.size", "Size"},
    {"report.os", "OS"},
    {"report.version", "Version"},
    {"report.displays", "Displays"},
    {"report.codes", "Error codes"},
    {"collections.count", "{n} captures"},
    {"collections.exportedAt", "Exported"},
    {"collections.quickDefault", "Quick collection"},
    {"steps.bubble", "Recording steps · {key} to stop"},
    {"steps.bubbleTray", "Recording steps · stop from the tray"},
    {"steps.defaultTitle", "Steps {date}"},
    {"steps.say.clickLabel", "Click '{label}'"},
    {"steps.say.clickWindow", "Click in {window}"},
    {"steps.say.click", "Click"},
    {"steps.say.rightClickLabel", "Right-click '{label}'"},
    {"steps.say.rightClick", "Right-click"},
    {"steps.say.doubleClickLabel", "Double-click '{label}'"},
    {"steps.say.key", "Press {combo}"},
    {"steps.say.window", "Switch to {window}"},
    {"steps.stepN", "Step {n}"},
    {"steps.recordedAt", "Recorded {date} · {n} steps"},
    {"steps.recordedAtOne", "Recorded {date} · 1 step"},
    {"gif.hint", "Drag the area to record as GIF, or click a window · Esc to cancel"},
    {"gif.hintDragOnly", "Drag the area to record as GIF · Esc to cancel"},
    {"windows.progName", "Zarvelle Image"},
    {"windows.progDesc", "Clean, fast image viewer and screen capture"},
    {"windows.editVerb", "Edit with Zarvelle"},
    {"colors.hint",
     "Click: copy {format}   Shift+click: add to history   Tab: format   Arrows: 1 px   Esc: "
     "cancel"},
    {"colors.added", "Added {hex} to history ({n})"},
    {"colors.copyFailed", "Couldn't copy to the clipboard"},
    {"clean.dndHint",
     "Notifications are on and may appear in the recording — turn on Do not disturb first"},
    {"phone.page.title", "Send to Zarvelle"},
    {"phone.page.hint",
     "Pick screenshots or photos — they go straight to your computer over Wi-Fi."},
    {"phone.page.pick", "Choose images"},
    {"phone.page.sending", "Sending…"},
    {"phone.page.sent", "Sent"},
    {"phone.page.failed", "Failed — is Zarvelle still on?"},
    {"phone.page.noKey", "Open this page by scanning the QR code in Zarvelle on your computer."},
    {"phone.page.unsupported", "This image format can't be sent."},
    {"rec.bar.recording", "Recording"},
    {"rec.bar.paused", "Paused"},
    {"rec.bar.pause", "Pause"},
    {"rec.bar.resume", "Resume"},
    {"rec.bar.stop", "Stop (Esc)"},
    {"rec.bar.stopButton", "Stop"},
    {"rec.bar.rate", "{n} fps"},
    {"rec.bar.dialog", "Choose the screen to share in the desktop's dialog (asked only once)"},
};

// Placeholder names the documents may use.
inline constexpr std::string_view kPlaceholderNames[] = {
    "n",       "name",   "key",     "v",       "date", "w",       "h",       "size",    "total",
    "s",       "format", "label",   "time",    "tool", "hex",     "detail",  "value",   "window",
    "m",       "rows",   "cols",    "version", "apps", "overlay", "capture", "yyyy",    "MM",
    "dd",      "HH",     "mm",      "ss",      "ms",   "app",     "mode",    "webview", "log",
    "done",    "every",  "p",       "a",       "b",    "combo",   "px",      "bytes",   "path",
    "binding", "action", "section", "left",
};

}  // namespace zv::core::testing
