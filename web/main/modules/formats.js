// The image formats every page offers: their order, names and file extensions, the default image
// options (the stored "output.image" members override them), which formats keep every pixel, and
// the option that holds a format's quality.

export const FORMAT_ORDER = Object.freeze(['png', 'jpeg', 'webp', 'avif', 'bmp', 'tiff']);

export const FORMAT_NAMES = Object.freeze({
  png: 'PNG', jpeg: 'JPEG', webp: 'WebP', avif: 'AVIF', bmp: 'BMP', tiff: 'TIFF',
});

// The first extension is the one a new file gets.
export const FORMAT_EXTENSIONS = Object.freeze({
  png: ['png'], jpeg: ['jpg', 'jpeg'], webp: ['webp'], avif: ['avif'], bmp: ['bmp'],
  tiff: ['tif', 'tiff'],
});

export const DEFAULT_IMAGE_OPTIONS = Object.freeze({
  format: 'png', jpegQuality: 90, jpegChroma: '444', jpegProgressive: false, webpLossless: true,
  webpQuality: 90, avifQuality: 80, avifSpeed: 8, optimizePng: true, maxWidth: 0, maxHeight: 0,
  stripMetadata: false,
});

const known = (format) => Object.prototype.hasOwnProperty.call(FORMAT_NAMES, format);

/** The image options of a settings document: the defaults with its "output.image" members. */
export function imageOptions(config) {
  const stored = config?.output?.image;
  const out = { ...DEFAULT_IMAGE_OPTIONS };
  if (stored && typeof stored === 'object') {
    for (const key of Object.keys(DEFAULT_IMAGE_OPTIONS)) {
      if (stored[key] !== undefined && stored[key] !== null) out[key] = stored[key];
    }
  }
  if (!known(out.format)) out.format = 'png';
  return out;
}

export function formatName(format) { return known(format) ? FORMAT_NAMES[format] : FORMAT_NAMES.png; }

export function formatExtension(format) {
  return (known(format) ? FORMAT_EXTENSIONS[format] : FORMAT_EXTENSIONS.png)[0];
}

/** PNG, BMP and TIFF keep every pixel, and WebP does when lossless. */
export function isLossless(options) {
  const format = options?.format;
  if (format === 'webp') return options.webpLossless !== false;
  return format === 'png' || format === 'bmp' || format === 'tiff' || !known(format);
}

/** The option holding the format's quality, or null when it has none. */
export function qualityKey(options) {
  switch (options?.format) {
    case 'jpeg': return 'jpegQuality';
    case 'webp': return options.webpLossless === false ? 'webpQuality' : null;
    case 'avif': return 'avifQuality';
    default: return null;
  }
}

/** Save-dialog filters with the given format first, then the others in their order. */
export function formatFilters(format) {
  const first = known(format) ? format : 'png';
  return [first, ...FORMAT_ORDER.filter((f) => f !== first)]
    .map((f) => ({ name: FORMAT_NAMES[f], extensions: [...FORMAT_EXTENSIONS[f]] }));
}
