// The settings store of the main page: the latest start-up payload and the listeners that redraw
// from it. Every settings change of the page goes through `update`, which sends the whole settings
// document, so the native side never receives a single key.

function deepCopy(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

export class SettingsStore {
  #payload = null;
  #listeners = new Set();
  #deps;
  #languageReady = null;

  /**
   * deps: { commands (getBootstrap, saveConfig), loadLanguage, isLoaded, setLanguage,
   * applyTheme, tr, toast, errorDetail? }. Kept as seams so the store runs without a page.
   */
  constructor(deps) {
    this.#deps = deps;
  }

  /** The current payload (null before the first load). */
  get() { return this.#payload; }

  /** Fetches the payload, loads its language, then sets it. */
  async load() {
    const payload = await this.#deps.commands.getBootstrap();
    await this.#deps.loadLanguage(payload?.lang).catch(() => {});
    this.set(payload);
    return payload;
  }

  /**
   * Stores the payload, makes its language current, applies its theme and calls every listener.
   * When the language's texts are not loaded yet they are fetched, and if this payload is still the
   * current one the language is set and the listeners are called again.
   */
  set(payload) {
    const d = this.#deps;
    this.#payload = payload;
    const lang = payload?.lang;
    d.setLanguage(lang);
    d.applyTheme(payload?.config?.general?.theme);
    this.#notify();
    this.#languageReady = null;
    if (lang && !d.isLoaded(lang) && lang !== 'en') {
      this.#languageReady = Promise.resolve(d.loadLanguage(lang)).then(() => {
        if (this.#payload !== payload || !d.isLoaded(lang)) return;
        d.setLanguage(lang);
        this.#notify();
      }, () => {});
    }
  }

  /**
   * Copies the settings deeply, lets `change` edit the copy and sends the whole copy. Gives true
   * when it was saved; on failure shows "error.config", reloads the payload and gives false.
   */
  async update(change, quiet = false) {
    const d = this.#deps;
    const config = deepCopy(this.#payload?.config ?? {});
    try {
      if (change) await change(config);
      const payload = await d.commands.saveConfig({ config });
      this.set(payload);
      // A change of language says "Saved" in the new language, once its texts are in.
      if (this.#languageReady) await this.#languageReady;
      if (!quiet) d.toast(d.tr('common.saved'));
      return true;
    } catch (error) {
      const detail = errorDetail(error);
      d.toast(detail ? `${d.tr('error.config')} (${detail})` : d.tr('error.config'), 'error');
      try {
        this.set(await d.commands.getBootstrap());
      } catch { /* the page keeps the payload it had */ }
      return false;
    }
  }

  /** Adds a listener; gives the function that removes it. */
  subscribe(listener) {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  #notify() {
    for (const listener of [...this.#listeners]) {
      try {
        listener(this.#payload);
      } catch (error) {
        console.error('store listener', error);
      }
    }
  }
}

/** The text of a failure for the "error.config" toast: the error's own text, if any. */
export function errorDetail(error) {
  if (error === null || error === undefined) return '';
  if (error instanceof Error) return error.message.replace(/\s+/g, ' ').trim();
  return String(error).replace(/\s+/g, ' ').trim();
}
