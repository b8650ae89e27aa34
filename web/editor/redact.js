// The editor's side of automatic redaction: the program (the `redact_find` command) finds the
// personal data in the recognised lines and gives each face found its cover; here the page's lines
// and face boxes are put in the form it reads, and its categories get their catalogue names.

// The catalogue key of each category the finder answers, and of faces.
export const KIND_KEYS = Object.freeze({
  nationalId: 'redact.kind.rrn', bankAccount: 'redact.kind.account', paymentCard: 'redact.kind.card',
  email: 'redact.kind.email', phone: 'redact.kind.phone', ipAddress: 'redact.kind.ip',
  face: 'redact.kind.face',
});

const isBox = (b) => !!b && [b.x, b.y, b.w, b.h].every((v) => typeof v === 'number' && Number.isFinite(v));

/** Boxes as the finder reads them: those with four finite numbers, nothing else of them. */
export function boxesForFinder(boxes) {
  return (Array.isArray(boxes) ? boxes : []).filter(isBox).map(({ x, y, w, h }) => ({ x, y, w, h }));
}

/** The recognised lines as the finder reads them: every line with its text, every word whole. */
export function linesForFinder(lines) {
  return (Array.isArray(lines) ? lines : []).map((line) => ({
    text: typeof line?.text === 'string' ? line.text : '',
    words: (Array.isArray(line?.words) ? line.words : []).filter((w) => isBox(w) && typeof w.text === 'string')
      .map(({ text, x, y, w, h }) => ({ text, x, y, w, h })),
  }));
}
