// The editor's side of automatic redaction: the program's finder (the `redact_find` command)
// locates personal data in the recognised lines; here its categories get their catalogue names and
// the face boxes grow to take in hair and chin.

// The catalogue key of each category the finder answers, and of faces.
export const KIND_KEYS = Object.freeze({
  nationalId: 'redact.kind.rrn', bankAccount: 'redact.kind.account', paymentCard: 'redact.kind.card',
  email: 'redact.kind.email', phone: 'redact.kind.phone', ipAddress: 'redact.kind.ip',
  face: 'redact.kind.face',
});

/** The recognised lines as the finder reads them: every line with its text, every word whole. */
export function linesForFinder(lines) {
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
  return (Array.isArray(lines) ? lines : []).map((line) => ({
    text: typeof line?.text === 'string' ? line.text : '',
    words: (Array.isArray(line?.words) ? line.words : [])
      .filter((w) => w && typeof w.text === 'string' && [w.x, w.y, w.w, w.h].every((v) => num(v) !== null))
      .map(({ text, x, y, w, h }) => ({ text, x, y, w, h })),
  }));
}

/** A face box grown to take in hair and chin. */
export function growFace({ x, y, w, h }) {
  return { x: Math.max(0, x - 0.15 * w), y: Math.max(0, y - 0.2 * h), w: 1.3 * w, h: 1.4 * h };
}
