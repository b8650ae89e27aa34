// The main page's routes: their order (the sidebar and the Ctrl+digit shortcuts), their labels and
// icons, the URL fragment that mirrors the current one, and the view module each one loads.
//
// How a view module plugs into the page
// -------------------------------------
// Every route other than "home" is drawn by a module loaded on first use with a dynamic import
// and kept for the rest of the page's life:
//   settings routes ("general", "windows", "phone", "capture", "hotkeys", "output", "workflows",
//   "watermark", "privacy", "about")  -> ./settings/<id>.js
//   "colors"                          -> ./modules/colors.js
//   "steps"                           -> ./modules/steps.js
//   "history"                         -> ./history.js
// ("workflows" and "watermark" may in turn import ./modules/workflows.js and
// ../core/watermark.js themselves.) While a module is missing or fails to load, its route shows
// a plain "not available yet" placeholder and the console says why.
//
// A view module exports:
//   render(ctx) -> Node               the view's content (required). Outside texts (window titles,
//                                     application names, file names, recognised text, tags,
//                                     collection names) go in as text, never as markup.
//   async refresh(ctx)                optional; fetches the route's data before it is drawn. What
//                                     it returns becomes ctx.data; it runs on navigation, on
//                                     page refreshes (focus, capture:done, the route's events).
//   actions                           optional object: data-action name -> async (element, ctx).
//                                     The page's one root click dispatch looks here before its own
//                                     actions; the element is marked busy while it runs and a
//                                     failure becomes an error toast and a client_error report.
//   change(event, ctx) / input(event, ctx)
//                                     optional; "change" and "input" events inside the content.
//   onKey(event, ctx) -> true when handled
//                                     optional; runs before the page's keyboard commands while
//                                     the route is shown and no modal dialog is open.
//   leave(ctx)                        optional; called when navigating away (the hotkeys section
//                                     stops recording there; its leave also runs when the window
//                                     loses the focus while recording).
// An image marked with data-drag-history="<id>,<id>..." is dragged out as files by the page
// (drag_history with those ids; a failure shows its key or "dragout.failed").
// settings/hotkeys.js also exports isRecording() -> boolean: while it answers true every key goes
// to that module's onKey and the page's own commands are off.
//
// ctx (one per route, rebuilt on each call, the same `view` object kept across redraws):
//   store      get() -> the current Bootstrap; update(fn, quiet = false) -> Promise<boolean>
//              (fn changes a deep copy of the settings, the whole document goes to save_config);
//              subscribe(fn) -> unsubscribe. No view writes a single key any other way.
//   commands   the page core's command client (commands.historyStats(), ...)
//   tr         tr(key, params) of the current language
//   toast      toast(text, kind = 'ok'); showError(error, fallbackKey) for rejected commands
//   navigate   navigate(routeId)
//   redraw     redraw() redraws the view alone (focus and scroll kept)
//   refresh    refresh() fetches the route's data again and redraws
//   view       a per-route object kept across redraws and visits (the view's own state)
//   data       what refresh() gave last time (undefined before the first refresh)
//   dialogs    { frame(options), name(options), choice(options), confirm(text, options) } (the
//              page's shared modal dialogs; see dialogs.js)
//   openDialog / saveDialog   the native file dialogs; images: the "zv" image addresses;
//   h          the element builder of ./dom.js; icon(name, size) -> an SVG element
//   page       { openWizard(), openInterval(), openPalette(), openShortcuts(), openQr(),
//                openImage(), reassignHotkeys() -> { moved, left } (with its toast),
//                setToolbarMode(on), openExternal(target), update (the update state, or null;
//                "update:available" replaces it and redraws home and about), interval (the
//                interval capture's status), clickMods ({ ctrl, shift, meta } of the last click,
//                for the history view's multi-selection, and its clicks: the desktop's count of
//                quick clicks in one place), historyView() (the history route's
//                `view`; home sets its `select` to a history id before showing history) }
// The QR generator is ./modules/qrgen.js, exporting open(ctx).

export const ROUTES = Object.freeze([
  { id: 'home', label: 'nav.home', group: 'main', icon: 'region' },
  { id: 'history', label: 'nav.history', group: 'main', icon: 'history' },
  { id: 'steps', label: 'nav.steps', group: 'main', icon: 'step' },
  { id: 'colors', label: 'nav.colors', group: 'main', icon: 'pipette' },
  { id: 'general', label: 'nav.general', group: 'settings', icon: 'sliders' },
  { id: 'windows', label: 'nav.windows', group: 'settings', icon: 'desktop', windowsIcon: 'winlogo' },
  { id: 'phone', label: 'nav.phone', group: 'settings', icon: 'smartphone' },
  { id: 'capture', label: 'nav.capture', group: 'settings', icon: 'crosshair' },
  { id: 'hotkeys', label: 'nav.hotkeys', group: 'settings', icon: 'keyboard' },
  { id: 'output', label: 'nav.output', group: 'settings', icon: 'folder' },
  { id: 'workflows', label: 'nav.workflows', group: 'settings', icon: 'bolt' },
  { id: 'watermark', label: 'nav.watermark', group: 'settings', icon: 'watermark' },
  { id: 'privacy', label: 'nav.privacy', group: 'settings', icon: 'shield' },
  { id: 'about', label: 'nav.about', group: 'settings', icon: 'info' },
].map((route) => Object.freeze(route)));

const BY_ID = new Map(ROUTES.map((route) => [route.id, route]));

/** The route with that id, or undefined. */
export function routeById(id) { return BY_ID.get(id); }

/** The route a URL fragment names: "#history" is "history"; anything else is "home". */
export function routeFromHash(hash) {
  const id = String(hash ?? '').replace(/^#/, '');
  return BY_ID.has(id) ? id : 'home';
}

/** The route of Ctrl+<digit> (1..9), or null. */
export function routeForDigit(digit) {
  const n = Number(digit);
  return Number.isInteger(n) && n >= 1 && n <= 9 ? ROUTES[n - 1].id : null;
}

/** The module a route is drawn by, relative to this folder; null for "home". */
export function modulePath(id) {
  const route = BY_ID.get(id);
  if (!route || id === 'home') return null;
  if (id === 'history') return './history.js';
  if (id === 'colors' || id === 'steps') return `./modules/${id}.js`;
  return `./settings/${id}.js`;
}

const loaded = new Map();  // route id -> Promise of the module, or of null when it failed

/**
 * The view module of a route, loaded once and kept. Resolves to null while the module is missing
 * or cannot be loaded (a new try is made on the next visit).
 */
export function loadView(id, importer = (path) => import(path)) {
  const path = modulePath(id);
  if (!path) return Promise.resolve(null);
  if (!loaded.has(id)) {
    loaded.set(id, Promise.resolve().then(() => importer(path)).then(
      (module) => (module && typeof module.render === 'function' ? module : null),
      (error) => {
        console.warn(`view ${id}: ${path} not loaded`, error);
        return null;
      },
    ).then((module) => {
      if (!module) loaded.delete(id);
      return module;
    }));
  }
  return loaded.get(id);
}
