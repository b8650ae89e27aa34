// Small texts of the main page: byte sizes, application names and the interval capture's texts.

/** Below 1,024 the number and "B"; whole KB below 1,048,576; else MB with one decimal. */
export function formatBytes(bytes) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '—';
  if (n < 1024) return `${Math.round(n)} B`;
  if (n < 1048576) return `${Math.round(n / 1024)} KB`;
  return `${(n / 1048576).toFixed(1)} MB`;
}

/** An executable's file name without the folder and a final ".exe", first letter upper-cased. */
export function appName(exe) {
  const base = String(exe ?? '').split(/[\\/]/).pop().replace(/\.exe$/i, '');
  if (!base) return '';
  const first = String.fromCodePoint(base.codePointAt(0));
  return first.toUpperCase() + base.slice(first.length);
}

/** A duration in milliseconds rounded to whole ms, or "—" when there is none. */
export function wholeMs(value) {
  const n = Number(value);
  return value === null || value === undefined || !Number.isFinite(n) ? '—' : String(Math.round(n));
}
