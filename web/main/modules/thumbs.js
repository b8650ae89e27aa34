// Thumbnails of a long list held only near the view. Each image names its picture in
// data-thumb and is given it (src) once it comes within NEAR of the scrolling part's visible
// area; one that goes further than FAR out of it gives its picture up again, so the page decodes
// and keeps the pictures of a few screens whatever the length of the list. A redraw makes the
// images anew: those whose picture was held keep it at once (thumbSource), so nothing in view
// flickers.

// Margins above and below the visible area, in its own heights.
export const NEAR = '50%';
export const FAR = '100%';

const held = new Set();
let near = null;
let far = null;

/** The src a new thumbnail of `address` starts with: the picture when it is held now. */
export function thumbSource(address) {
  return held.has(address) ? address : null;
}

function give(img) {
  const address = img.dataset.thumb;
  if (!address || img.getAttribute('src') === address) return;
  img.src = address;
  held.add(address);
}

function drop(img) {
  if (!img.hasAttribute('src')) return;
  img.removeAttribute('src');
  held.delete(img.dataset.thumb);
}

/**
 * Watches the thumbnails `images` inside the scrolling element `root` (null: the window), in
 * place of those watched before.
 */
export function watchThumbs(root, images) {
  near?.disconnect();
  far?.disconnect();
  held.clear();
  for (const img of images) if (img.hasAttribute('src')) held.add(img.dataset.thumb);
  if (typeof IntersectionObserver !== 'function') {
    for (const img of images) give(img);
    return;
  }
  near = new IntersectionObserver((entries) => {
    for (const e of entries) if (e.isIntersecting) give(e.target);
  }, { root, rootMargin: `${NEAR} 0px` });
  far = new IntersectionObserver((entries) => {
    for (const e of entries) if (!e.isIntersecting) drop(e.target);
  }, { root, rootMargin: `${FAR} 0px` });
  for (const img of images) {
    near.observe(img);
    far.observe(img);
  }
}

/** Watches thumbnails that came into the page after `watchThumbs`, beside those it watches. */
export function watchMore(images) {
  for (const img of images) {
    if (!near) {
      give(img);
      continue;
    }
    if (img.hasAttribute('src')) held.add(img.dataset.thumb);
    near.observe(img);
    far.observe(img);
  }
}

/** Stops watching thumbnails that left the page; their pictures are no longer held. */
export function unwatch(images) {
  for (const img of images) {
    near?.unobserve(img);
    far?.unobserve(img);
    if (img.hasAttribute('src')) held.delete(img.dataset.thumb);
    img.removeAttribute('src');
  }
}
