// What several settings sections share: reading the payload again, setting a payload a command
// answered, confirmations, error toasts, number and date texts in the current language.

import { currentLanguage, errorText, hasKey, tr } from '../../core/i18n.js';
import { dialogs as pageDialogs } from '../dialogs.js';

/** Reads the payload again and sets it (a failure keeps the payload the page has). */
export async function reloadPayload(ctx) {
  try {
    if (typeof ctx.store.load === 'function') {
      await ctx.store.load();
      return;
    }
    setPayload(ctx, await ctx.commands.getBootstrap());
  } catch { /* the page keeps what it has */ }
}

/** Sets a payload that a settings command answered. */
export function setPayload(ctx, payload) {
  if (payload && typeof ctx.store.set === 'function') ctx.store.set(payload);
}

/** A confirmation through the page's dialogs: true when confirmed. */
export function confirm(ctx, text, options = {}) {
  const dialogs = ctx.dialogs ?? pageDialogs;
  return Promise.resolve(dialogs.confirm(text, options)).then((answer) => answer === true);
}

/** The error toast of a rejected command: a known key's text, else the fallback key's. */
export function showFailure(ctx, error, fallbackKey = 'error.unknown') {
  if (typeof error === 'string' && error.startsWith('update.') && hasKey(error)) {
    ctx.toast(tr(error), 'error');
    return;
  }
  ctx.toast(errorText(error, fallbackKey), 'error');
}

/** The language tag of the current language for number and date formats. */
export function locale() { return currentLanguage() || 'en'; }

/**
 * A byte size in the current language's number format: below 1,024 the number and "B", below
 * 1,048,576 KB (one decimal below 10 KB), else MB with one decimal.
 */
export function formatSize(bytes, lang = locale()) {
  const n = Number(bytes);
  if (!Number.isFinite(n) || n < 0) return '—';
  const fmt = (value, digits) => new Intl.NumberFormat(lang, {
    minimumFractionDigits: digits, maximumFractionDigits: digits,
  }).format(value);
  if (n < 1024) return `${fmt(Math.round(n), 0)} B`;
  if (n < 1048576) {
    const kb = n / 1024;
    return `${fmt(kb, kb < 10 ? 1 : 0)} KB`;
  }
  return `${fmt(n / 1048576, 1)} MB`;
}

/** A date in the current language, medium date and short time. */
export function formatDateTime(date, options = {}) {
  try {
    return new Intl.DateTimeFormat(locale(), { dateStyle: 'medium', timeStyle: 'short', ...options })
      .format(date);
  } catch {
    return date.toISOString();
  }
}

/** Runs a command and shows its failure; gives the answer, or undefined after a failure. */
export async function attempt(ctx, run, fallbackKey = 'error.unknown') {
  try {
    return await run();
  } catch (error) {
    showFailure(ctx, error, fallbackKey);
    return undefined;
  }
}
