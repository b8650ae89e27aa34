// Text helpers of the pages: HTML escaping and the small Markdown renderer used for notes and
// release texts. Every outside text reaches markup only through escapeHtml.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function escapeHtml(text) {
  return String(text ?? '').replace(/[&<>"']/g, (c) => ENTITIES[c]);
}

function inline(text) {
  return escapeHtml(text)
    .replace(/\*\*(.+?)\*\*/g, '<strong>$1</strong>')
    .replace(/`([^`]+)`/g, '<code>$1</code>')
    .replace(/\[([^\]]+)\]\(((?:mailto:|https:\/\/)[^)\s]+)\)/g,
      '<a href="$2" class="external" rel="noopener noreferrer" target="_blank">$1</a>');
}

/** Headings (# to ####, one level deeper), bulleted and numbered lists, paragraphs. */
export function markdown(source) {
  const out = [];
  let paragraph = [];
  let list = null;  // 'ul' or 'ol'
  const endParagraph = () => {
    if (paragraph.length) out.push(`<p>${inline(paragraph.join(' '))}</p>`);
    paragraph = [];
  };
  const endList = () => {
    if (list) out.push(`</${list}>`);
    list = null;
  };
  for (const raw of String(source ?? '').split(/\r?\n/)) {
    const line = raw.trim();
    let m;
    if (!line) {
      endParagraph();
      endList();
    } else if ((m = /^(#{1,4}) (.*)$/.exec(line))) {
      endParagraph();
      endList();
      const level = m[1].length + 1;
      out.push(`<h${level}>${inline(m[2])}</h${level}>`);
    } else if ((m = /^(?:[-*]|(\d+)\.) (.*)$/.exec(line))) {
      endParagraph();
      const kind = m[1] === undefined ? 'ul' : 'ol';
      if (list !== kind) {
        endList();
        out.push(`<${kind}>`);
        list = kind;
      }
      out.push(`<li>${inline(m[2])}</li>`);
    } else {
      endList();
      paragraph.push(line);
    }
  }
  endParagraph();
  endList();
  return out.join('');
}
