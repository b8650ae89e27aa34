// The page core: the one module every page imports. It wraps the bridge (commands, events,
// dialogs, windows, the "zv" scheme) and gathers the catalogue, the command client, the image
// addresses, the preferences and the document helpers. No page touches the bridge itself.

import * as bridge from '../bridge.js';
import { makeClient } from './client.js';
import { errorText } from './i18n.js';
import * as paths from './images.js';
import { toast } from './dom.js';

export {
  LANGUAGES, currentLanguage, errorText, hasKey, isLoaded, loadLanguage, messageText, seamsOf,
  setLanguage, tr,
} from './i18n.js';
export { escapeHtml, markdown } from './text.js';
export { readPref, writePref } from './prefs.js';
export { SCALE_STEPS } from './scale.js';
export { announce, applyTextScale, applyTheme, icon, initPage, toast } from './dom.js';

export const { label, invoke, emit, emitTo, currentWindow, getWindow, drawn } = bridge;

/** Listens to a named event; the handler receives { event, payload }. */
export function listen(event, handler) { return bridge.listen(event, handler); }
export function once(event, handler) { return bridge.once(event, handler); }

/** The native open dialog: a path, a list of paths, or null when cancelled. */
export function openDialog(options = {}) { return bridge.dialog.open(options); }
/** The native save dialog: the chosen path, or null when cancelled. */
export function saveDialog(options = {}) { return bridge.dialog.save(options); }

/** One method per page command. */
export const commands = makeClient(
  async (name, args, options) => bridge.invoke(name, args, options));

const address = (path) => bridge.zvAddress(...path.split('/').slice(1));

/** The addresses of the scheme's images. */
export const images = Object.freeze({
  capture: (id) => address(paths.capturePath(id)),
  captureCard: (id) => address(paths.captureCardPath(id)),
  historyThumb: (id) => address(paths.historyThumbPath(id)),
  historyImage: (id) => address(paths.historyImagePath(id)),
  recording: (id) => address(paths.recordingPath(id)),
  step: (uid) => address(paths.stepPath(uid)),
  viewer: (generation, index) => address(paths.viewerPath(generation, index)),
});

/** Shows a rejected command as an error toast. */
export function showError(error, fallbackKey = 'error.unknown') {
  toast(errorText(error, fallbackKey), 'error');
}
