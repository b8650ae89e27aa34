// The save dialogs' options for a capture: the proposed name in its folder and the formats'
// filters, its own format's first. The preview card and the editor both save captures.

export const FORMATS = [
  ['png', 'PNG', ['png']], ['jpeg', 'JPEG', ['jpg', 'jpeg']], ['webp', 'WebP', ['webp']],
  ['avif', 'AVIF', ['avif']], ['bmp', 'BMP', ['bmp']], ['tiff', 'TIFF', ['tif', 'tiff']],
];

function formatEntry(format) {
  return FORMATS.find(([id]) => id === format) || FORMATS[0];
}

/** A file name inside a folder ("" keeps the name alone). */
export function inFolder(folder, name) {
  const dir = String(folder ?? '');
  if (!dir) return name;
  return dir.endsWith('/') ? `${dir}${name}` : `${dir}/${name}`;
}

/** The folder part of a path ("" when it has none). */
export function folderOf(path) {
  const text = String(path ?? '');
  const slash = text.lastIndexOf('/');
  return slash > 0 ? text.slice(0, slash) : slash === 0 ? '/' : '';
}

/**
 * The save dialog of a capture. `suggestion` is what `capture_save_name` answers ({ folder,
 * name }: the save folder and the file-name pattern's name); without it the dialog proposes
 * "Screenshot_<id>". `title` names what is saved.
 */
export function captureSaveOptions(id, format, suggestion = null, title = '') {
  const [first, name, extensions] = formatEntry(format);
  const filters = [{ name, extensions }, ...FORMATS.filter(([f]) => f !== first)
    .map(([, n, e]) => ({ name: n, extensions: e }))];
  const file = suggestion?.name ? String(suggestion.name) : `Screenshot_${id}.${extensions[0]}`;
  return { ...(title ? { title } : {}), defaultPath: inFolder(suggestion?.folder, file), filters };
}
