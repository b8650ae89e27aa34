// The one bridge between a page and the native side. Pages reach the program only through it:
// named commands (`invoke`), events (`listen`, `once`, `emit`, `emitTo`), dialogs, window
// operations and the addresses of the "zv" scheme (`zvAddress`).
//
// Two transports, and nothing outside this module knows which one it has:
// - in a window of the program (WebKitGTK), the view's message handler "zv": each call is a
//   message whose reply is the answer, and the native side delivers events by calling
//   zvNative.receive; the window's label is set before the page runs, in zvNative.label;
// - in the page tests (a browser on loopback HTTP), fetch and server-sent events; the label was
//   kept for this tab by the shell's entry document and the session travels in its cookie.

const LABEL_KEY = 'zv-label';
const native = globalThis.webkit?.messageHandlers?.zv ?? null;

/** The label of the window this page is shown in ("main", "editor", ...). */
export const label = (native && globalThis.zvNative?.label) || sessionStorage.getItem(LABEL_KEY) || '';

function bytesToBase64(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(text);
}

function base64ToBytes(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

async function bytesOf(value) {
  if (typeof Blob !== 'undefined' && value instanceof Blob) return new Uint8Array(await value.arrayBuffer());
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
}

// One message to the native side; its reply is {value}, {bytes, type} or {error}.
async function nativeCall(message) {
  const reply = JSON.parse(await native.postMessage(JSON.stringify(message)));
  if ('error' in reply) throw reply.error;
  if ('bytes' in reply) return base64ToBytes(reply.bytes);
  return reply.value;
}

function commandHeaders(options) {
  const headers = {};
  for (const [name, value] of Object.entries(options.headers || {})) {
    const lower = name.toLowerCase();
    if (!lower.startsWith('x-zv-') || lower === 'x-zv-secret' || lower === 'x-zv-label') {
      throw new Error(`not a command header: ${name}`);
    }
    headers[lower] = String(value);
  }
  return headers;
}

function isBytes(value) {
  return value instanceof ArrayBuffer || ArrayBuffer.isView(value) ||
    (typeof Blob !== 'undefined' && value instanceof Blob);
}

// A command's answer: JSON, bytes (a Uint8Array), or a rejection with the command's failure text
// (a message key, or the shell's argument and unknown-command texts). A request the shell refused
// outright rejects with an Error.
async function answerOf(response) {
  const kind = response.headers.get('x-zv-answer');
  if (kind === 'json') return response.json();
  if (kind === 'bytes') return new Uint8Array(await response.arrayBuffer());
  if (kind === 'error') throw await response.json();
  throw new Error(`refused (${response.status}): ${await response.text()}`);
}

/**
 * Calls a command. `args` is an object of named arguments, or bytes (ArrayBuffer, typed array or
 * Blob) sent as the raw request body; with bytes, `options.headers` may add headers whose names
 * begin with "x-zv-". Their values travel percent-encoded, so any text fits.
 */
export async function invoke(command, args = {}, options = {}) {
  if (native) {
    if (isBytes(args)) {
      const headers = commandHeaders(options);
      return nativeCall({ kind: 'invoke', command, raw: bytesToBase64(await bytesOf(args)), headers });
    }
    return nativeCall({ kind: 'invoke', command, args: args ?? {} });
  }
  const headers = { 'x-zv-label': label };
  let body;
  if (isBytes(args)) {
    body = args;
    headers['content-type'] = 'application/octet-stream';
    for (const [name, value] of Object.entries(commandHeaders(options))) {
      headers[name] = encodeURIComponent(value);
    }
  } else {
    headers['content-type'] = 'application/json';
    body = JSON.stringify(args ?? {});
  }
  const response = await fetch(`/ipc/${encodeURIComponent(command)}`, {
    method: 'POST', headers, body,
  });
  return answerOf(response);
}

async function shellCall(service, args) {
  if (native) return nativeCall({ kind: 'shell', service, args });
  const response = await fetch(`/shell/${service}`, {
    method: 'POST',
    headers: { 'x-zv-label': label, 'content-type': 'application/json' },
    body: JSON.stringify(args),
  });
  return answerOf(response);
}

// ---- events

let source = null;
let ready = null;
const handlers = new Map();  // event name -> Set of handlers

// Events from the native side: zvNative.receive(name, payload), called by the window engine.
const nativeListeners = new Map();  // event name -> the one dispatcher of its handlers

function connectNative() {
  globalThis.zvNative.receive = (event, payload) => {
    const dispatch = nativeListeners.get(event);
    if (dispatch) dispatch(payload);
  };
  source = {
    addEventListener(event, listener) {
      nativeListeners.set(event, (payload) => listener({ data: JSON.stringify(payload) }));
    },
  };
  ready = native.postMessage(JSON.stringify({ kind: 'listen' })).then(() => undefined);
  return ready;
}

function connect() {
  if (ready) return ready;
  if (native) return connectNative();
  ready = new Promise((resolve) => { openEvents(resolve, STREAM_TRIES); });
  return ready;
}

// A window's stream that is refused (its earlier pages' streams not yet given back) is asked
// for again a little later, for up to two minutes: on a busy machine the server can take many
// seconds to see that a closed page's connection went away. The listeners move to the new stream.
const STREAM_TRIES = 480;
const STREAM_RETRY_MS = 250;

function openEvents(resolve, tries) {
  const events = new EventSource(`/events?label=${encodeURIComponent(label)}`);
  source = events;
  let live = false;
  events.addEventListener('zv:ready', () => { live = true; resolve(); });
  // The native side runs a script in this page without waiting for it.
  events.addEventListener('zv:eval', (message) => {
    try {
      (0, eval)(JSON.parse(message.data));
    } catch (error) {
      console.error('zv:eval', error);
    }
  });
  for (const event of handlers.keys()) attachHandlers(events, event);
  events.addEventListener('error', () => {
    if (live || tries <= 1 || events.readyState !== EventSource.CLOSED) return;
    setTimeout(() => openEvents(resolve, tries - 1), STREAM_RETRY_MS);
  });
}

function attachHandlers(events, event) {
  events.addEventListener(event, (message) => {
    const set = handlers.get(event);
    if (!set) return;
    let payload = null;
    try {
      payload = JSON.parse(message.data);
    } catch {
      payload = null;
    }
    for (const handler of [...set]) {
      try {
        handler({ event, payload });
      } catch (error) {
        console.error(event, error);
      }
    }
  });
}

function handlersOf(event) {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
    attachHandlers(source, event);
  }
  return set;
}

/**
 * Listens to a named event sent to this window or to every page; the handler receives
 * { event, payload }. Resolves, once the page's event stream is live, to a function that stops
 * listening.
 */
export async function listen(event, handler) {
  const live = connect();
  const set = handlersOf(event);
  set.add(handler);
  await live;
  return () => set.delete(handler);
}

/** Like `listen`, for the first event only. */
export async function once(event, handler) {
  let stop = null;
  let done = false;
  const wrapped = (message) => {
    if (done) return;
    done = true;
    if (stop) stop();
    else handlersOf(event).delete(wrapped);
    handler(message);
  };
  stop = await listen(event, wrapped);
  if (done) stop();
  return stop;
}

/** Sends an event to every page. */
export function emit(event, payload = null) {
  return shellCall('emit', { event, payload });
}

/** Sends an event to the pages of the window labelled `target`. */
export function emitTo(target, event, payload = null) {
  return shellCall('emit', { target, event, payload });
}

// ---- dialogs

export const dialog = {
  /** A file (or a folder with { directory: true }) to open: its path, a list of paths with
   * { multiple: true }, or null. */
  open: (options = {}) => shellCall('dialog', { ...options, kind: 'open' }),
  /** A path to save to, or null. */
  save: (options = {}) => shellCall('dialog', { ...options, kind: 'save' }),
  /** A message box with an OK button. */
  message: (text, options = {}) =>
    shellCall('dialog', { buttons: 'ok', ...options, kind: 'message', text }),
  /** A question with Yes and No: true for Yes. */
  ask: (text, options = {}) =>
    shellCall('dialog', { buttons: 'yesNo', ...options, kind: 'message', text }),
  /** A question with OK and Cancel: true for OK. */
  confirm: (text, options = {}) =>
    shellCall('dialog', { buttons: 'okCancel', ...options, kind: 'message', text }),
};

// ---- windows

// What the native side sends a guarded window's page when the user asks to close the window.
export const CLOSE_REQUESTED = 'window:closeRequested';

export class PageWindow {
  constructor(windowLabel) {
    this.label = windowLabel;
  }

  #op(op, args = {}) {
    return shellCall('window', { ...args, op, label: this.label });
  }

  show() { return this.#op('show'); }
  hide() { return this.#op('hide'); }
  /** Asks to close; the native side may keep the window. */
  close() { return this.#op('close'); }
  /**
   * Hands the user's requests to close this window to `handler`. The native side keeps a guarded
   * window open while its page listens, and the page closes it with destroy() when it agrees.
   */
  onCloseRequested(handler) { return listen(CLOSE_REQUESTED, handler); }
  destroy() { return this.#op('destroy'); }
  minimize() { return this.#op('minimize'); }
  unminimize() { return this.#op('unminimize'); }
  focus() { return this.#op('focus'); }
  setTitle(title) { return this.#op('set_title', { title }); }
  setSize(width, height, units = 'logical') { return this.#op('set_size', { width, height, units }); }
  setMinSize(width, height, units = 'logical') {
    return width == null ? this.#op('set_min_size') :
      this.#op('set_min_size', { width, height, units });
  }
  setPosition(x, y, units = 'logical') { return this.#op('set_position', { x, y, units }); }
  setAlwaysOnTop(on) { return this.#op('set_always_on_top', { on: !!on }); }
  setSkipTaskbar(on) { return this.#op('set_skip_taskbar', { on: !!on }); }
  /** Everything about the window: title, position, innerSize (physical), visible, minimized,
   *  focused, scaleFactor, monitor { name, bounds, workArea, scaleFactor, primary }. */
  info() { return this.#op('info'); }
  async innerSize() { return (await this.info()).innerSize; }
  async outerPosition() { return (await this.info()).position; }
  async scaleFactor() { return (await this.info()).scaleFactor; }
  async isVisible() { return (await this.info()).visible; }
  async isMinimized() { return (await this.info()).minimized; }
  async currentMonitor() { return (await this.info()).monitor; }
}

/** The window this page is shown in. */
export function currentWindow() {
  return new PageWindow(label);
}

/** The window with that label, or null when there is none. */
export async function getWindow(windowLabel) {
  const exists = await shellCall('window', { op: 'exists', label: windowLabel });
  return exists ? new PageWindow(windowLabel) : null;
}

// ---- the "zv" scheme

/**
 * The address of a "zv" resource: every image of a capture, recording, step, history entry or
 * viewer file is fetched through it. Each segment is encoded on its own; a plain object as the
 * last argument becomes the query. zvAddress('capture', '3.png') is "/zv/capture/3.png".
 */
export function zvAddress(...parts) {
  let query = '';
  const last = parts[parts.length - 1];
  if (last !== null && typeof last === 'object' && !Array.isArray(last)) {
    parts.pop();
    const params = new URLSearchParams();
    for (const [key, value] of Object.entries(last)) {
      if (value !== undefined && value !== null) params.append(key, String(value));
    }
    const text = params.toString();
    if (text) query = `?${text}`;
  }
  return `/zv/${parts.map((part) => encodeURIComponent(String(part))).join('/')}${query}`;
}

// ---- the first drawing

/**
 * Tells the window engine that the page has drawn what it first shows. A page whose root element
 * has `data-draws-late` (one that builds its content after its load) calls it once; its window,
 * asked to show, stays off the screen until the frame that follows is painted. Nothing in the
 * page tests.
 */
export function drawn() {
  if (!native) return;
  // The frame after the next: the web process paints a frame on a thread of its own and starts
  // the next one only once the window has taken it.
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
    native.postMessage(JSON.stringify({ kind: 'painted' })).catch(() => null);
  }, 0)));
}

// For scripts the native side evaluates in the page: zvBridge.invoke('selftest_ping', {...}).
globalThis.zvBridge = {
  label, invoke, listen, once, emit, emitTo, dialog, currentWindow, getWindow, zvAddress,
};
