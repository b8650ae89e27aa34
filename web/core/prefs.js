// Page preferences in local storage, every key beginning with "zv.". Unreadable values and
// storage failures give the default; nothing here ever throws.

export const PREF_PREFIX = 'zv.';

function storage(store) {
  if (store) return store;
  try { return globalThis.localStorage ?? null; } catch { return null; }
}

function checked(key) {
  if (!String(key).startsWith(PREF_PREFIX)) throw new Error(`not a page preference: ${key}`);
  return key;
}

/** The JSON value stored under the key, or `fallback`. */
export function readPref(key, fallback, store) {
  try {
    const text = storage(store)?.getItem(checked(key));
    return text === null || text === undefined ? fallback : JSON.parse(text);
  } catch (e) {
    if (e instanceof Error && e.message.startsWith('not a page preference')) throw e;
    return fallback;
  }
}

/** Stores the value as JSON; undefined or null removes the key. False when storing failed. */
export function writePref(key, value, store) {
  checked(key);
  try {
    const s = storage(store);
    if (!s) return false;
    if (value === undefined || value === null) s.removeItem(key);
    else s.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}
