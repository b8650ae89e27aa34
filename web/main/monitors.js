// The home view's monitor map: every monitor drawn at one scale inside an 800 x 170 box.

export const MAP_WIDTH = 800;
export const MAP_HEIGHT = 170;
export const MAP_INSET = 3;

/**
 * The boxes of the map: { index, x, y, w, h, percent, primary, rect } per monitor, at the smaller
 * of 800 / total width and 170 / total height, centred horizontally, each box inset by 3 units.
 */
export function monitorLayout(monitors) {
  const list = (Array.isArray(monitors) ? monitors : []).filter((m) => m?.rect
    && Number(m.rect.w) > 0 && Number(m.rect.h) > 0);
  if (list.length === 0) return { scale: 0, boxes: [] };
  const left = Math.min(...list.map((m) => m.rect.x));
  const top = Math.min(...list.map((m) => m.rect.y));
  const right = Math.max(...list.map((m) => m.rect.x + m.rect.w));
  const bottom = Math.max(...list.map((m) => m.rect.y + m.rect.h));
  const scale = Math.min(MAP_WIDTH / (right - left), MAP_HEIGHT / (bottom - top));
  const offset = (MAP_WIDTH - (right - left) * scale) / 2;
  const boxes = list.map((m) => ({
    index: m.index,
    x: offset + (m.rect.x - left) * scale + MAP_INSET,
    y: (m.rect.y - top) * scale + MAP_INSET,
    w: Math.max(0, m.rect.w * scale - 2 * MAP_INSET),
    h: Math.max(0, m.rect.h * scale - 2 * MAP_INSET),
    percent: Math.round(((Number(m.dpi) || 96) * 100) / 96),
    primary: !!m.primary,
    rect: m.rect,
  }));
  return { scale, boxes };
}
