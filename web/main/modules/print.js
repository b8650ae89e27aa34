// Printing one image: a print style sheet linked once (10 mm margins, only the print image, fitted
// within the page height less 20 mm and centred), the image appended and decoded, the browser's
// print dialog, and the image removed again.

const STYLE_ID = 'zv-print-style';
const CLASS = 'zv-print-image';

// A linked sheet: the pages' security policy allows no inline style elements.
function ensureSheet() {
  const present = document.getElementById(STYLE_ID);
  if (present) return present.dataset.loaded ? Promise.resolve() : new Promise((resolve) => {
    present.addEventListener('load', resolve, { once: true });
    present.addEventListener('error', resolve, { once: true });
  });
  const link = document.createElement('link');
  link.id = STYLE_ID;
  link.rel = 'stylesheet';
  link.href = new URL('./print.css', import.meta.url).href;
  const loaded = new Promise((resolve) => {
    link.addEventListener('load', () => { link.dataset.loaded = '1'; resolve(); }, { once: true });
    link.addEventListener('error', resolve, { once: true });
  });
  document.head.appendChild(link);
  return loaded;
}

/** Prints the image at `src` (an address or a blob URL). */
export async function printImage(src, print = () => window.print()) {
  await ensureSheet();
  const img = document.createElement('img');
  img.className = CLASS;
  img.alt = '';
  img.src = src;
  document.body.appendChild(img);
  try {
    await img.decode();
    print();
  } finally {
    img.remove();
  }
}
