// Printing one image: a print style sheet added once (10 mm margins, only the print image, fitted
// within the page height less 20 mm and centred), the image appended and decoded, the browser's
// print dialog, and the image removed again.

const STYLE_ID = 'zv-print-style';
const CLASS = 'zv-print-image';

const SHEET = `@media screen { .${CLASS} { display: none; } }
@media print {
  @page { margin: 10mm; }
  body > *:not(.${CLASS}) { display: none !important; }
  .${CLASS} { display: block; margin: 0 auto; max-width: 100%; max-height: calc(100vh - 20mm);
    object-fit: contain; }
}`;

function ensureSheet() {
  if (document.getElementById(STYLE_ID)) return;
  const style = document.createElement('style');
  style.id = STYLE_ID;
  style.textContent = SHEET;
  document.head.appendChild(style);
}

/** Prints the image at `src` (an address or a blob URL). */
export async function printImage(src, print = () => window.print()) {
  ensureSheet();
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
