// The viewer page's rules without the document: fitting, zooming about a point, the header's
// size text, the keys, the thumbnail for a drag-out, and which answers are still current.

export const MIN_SCALE = 0.02;
export const MAX_SCALE = 32;
export const ZOOM_IN = 1.25;
export const ZOOM_OUT = 0.8;
export const WHEEL_RATE = 0.0015;
export const PIXELATED_FROM = 3;
export const THUMB_SIDE = 200;
export const IMAGE_TYPES = Object.freeze(['png', 'jpg', 'jpeg', 'jfif', 'gif', 'bmp', 'webp', 'ico', 'avif']);

export const clampScale = (scale) => Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale));

/** The image's size as drawn at the rotation: width and height swapped for 90 and 270. */
export function turnedSize(width, height, rot) {
  return rot === 90 || rot === 270 ? { w: height, h: width } : { w: width, h: height };
}

/** The view that fits the image into the stage, never enlarging it. */
export function fitView(view, image, stage) {
  const { w, h } = turnedSize(image.width, image.height, view.rot);
  let scale = 1;
  if (w > 0 && h > 0 && stage.width > 0 && stage.height > 0) {
    scale = clampScale(Math.min(1, stage.width / w, stage.height / h));
  }
  return { ...view, scale, x: 0, y: 0, fit: true };
}

/** Zooms by `factor` about the stage point (px, py), the stage centre when none is given. */
export function zoomView(view, factor, stage, point = null) {
  const scale = clampScale(view.scale * factor);
  const k = scale / view.scale;
  const px = point ? point.x : stage.width / 2;
  const py = point ? point.y : stage.height / 2;
  const dx = px - stage.width / 2;
  const dy = py - stage.height / 2;
  return { ...view, scale, x: dx - (dx - view.x) * k, y: dy - (dy - view.y) * k, fit: false };
}

export const wheelFactor = (deltaY) => Math.exp(-deltaY * WHEEL_RATE);
export const actualView = (view) => ({ ...view, scale: 1, x: 0, y: 0, fit: false });
export const initialView = () => ({ scale: 1, x: 0, y: 0, rot: 0, fit: true });

/** Rotates by 90 degrees, fitting again when the view follows the window. */
export function rotateView(view, image, stage) {
  const turned = { ...view, rot: (view.rot + 90) % 360 };
  return turned.fit ? fitView(turned, image, stage) : turned;
}

/** The transform that draws the image centred on the stage, moved, rotated and scaled. */
export function imageTransform(view) {
  return `translate(-50%, -50%) translate(${view.x}px, ${view.y}px) rotate(${view.rot}deg) scale(${view.scale})`;
}

export const zoomText = (view, hasImage) => (hasImage ? `${Math.round(view.scale * 100)}%` : '—');

/** The header's size text: bytes, KB without decimals, MB with one. */
export function sizeText(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

export const metaText = (width, height, bytes) => `${width} × ${height} · ${sizeText(bytes)}`;
export const positionText = (state) => (state ? `${state.index + 1} / ${state.count}` : '');

/** Whether a file name is one of the nine image types (the text after its last dot). */
export function isImageName(name) {
  const base = String(name).split(/[\\/]/).pop();
  const dot = base.lastIndexOf('.');
  if (dot < 0) return false;
  return IMAGE_TYPES.includes(base.slice(dot + 1).toLowerCase());
}

/** The first dropped path of an image type, or null. */
export const firstImage = (paths) => paths.find(isImageName) ?? null;

/** The thumbnail's size for a drag-out: at most 200 on its longer side, at least 1 each. */
export function thumbSize(width, height) {
  const k = Math.min(1, THUMB_SIDE / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * k)), height: Math.max(1, Math.round(height * k)) };
}

/**
 * The action of a key, or null. `e` carries key, ctrlKey, metaKey, altKey; `focusOnControl` is
 * true while a button or link has the focus (Space then stays theirs).
 */
export function keyAction(e, focusOnControl = false) {
  const key = e.key;
  if (e.ctrlKey || e.metaKey) {
    return { c: 'copy', e: 'edit', o: 'open', p: 'print' }[key.toLowerCase()] ?? null;
  }
  if (e.altKey) return null;
  switch (key) {
    case 'ArrowLeft': case 'PageUp': case 'Backspace': return 'prev';
    case 'ArrowRight': case 'PageDown': return 'next';
    case ' ': return focusOnControl ? null : 'next';
    case '+': case '=': return 'zoomIn';
    case '-': return 'zoomOut';
    case '0': return 'fit';
    case '1': return 'actual';
    case 'r': case 'R': return 'rotate';
    case 'p': case 'P': return 'pin';
    case 'Delete': return 'delete';
    case 'F11': case 'f': case 'F': return 'fullscreen';
    case 'Escape': return 'escape';
    default: return null;
  }
}

/** Which actions a key may start now: navigation needs two images, the rest a shown image. */
export function actionEnabled(action, { count = 0, hasImage = false, error = null } = {}) {
  if (action === 'prev' || action === 'next') return count >= 2;
  if (['open', 'fullscreen', 'escape', 'top'].includes(action)) return true;
  return hasImage && !error;
}

/** Numbers requests so that only the newest one's answer is taken. */
export function latest() {
  let counter = 0;
  return {
    next() { counter += 1; return counter; },
    current(ticket) { return ticket === counter; },
  };
}

/** The page's action from its address: "edit" for "?then=edit". */
export function thenOf(search) {
  return new URLSearchParams(search).get('then') === 'edit' ? 'edit' : null;
}
