// The privacy policy and the terms of use shown in the about section, in Markdown, by language.
// A language without its own text shows the English one.

const PRIVACY_EN = `# Privacy policy

Zarvelle is made by Orrindale. It works on your computer, and this policy says what that means.

## What stays on your computer
- Your captures, recordings, the capture history and your settings are stored only on this computer.
- Text read from captures is recognised on this computer and kept only when you allow it.
- Background removal runs on this computer; your images are never uploaded for it.

## What leaves your computer
- Nothing is uploaded automatically. A capture goes only where you save, copy or send it.
- When **Check for updates** is on, Zarvelle asks the Orrindale website once a day whether a newer version exists. The request carries the version number and nothing about you or your captures.
- When you pair a phone, images travel only inside your local network.

## Diagnostics
**Copy diagnostics** in About puts a report of versions, displays and hotkey states on the clipboard. It holds no personal data and is sent only if you send it yourself.

## Contact
Questions about privacy: [privacy@orrindale.com](mailto:privacy@orrindale.com).
`;

const TERMS_EN = `# Terms of use

By using Zarvelle you agree to these terms.

## Use
- You may install and use Zarvelle on your own computers.
- You are responsible for what you capture and share, and for respecting the rights of others in it.

## No warranty
Zarvelle is provided as it is, without warranty of any kind. Orrindale is not liable for lost data or other damage that comes from using it, as far as the law allows.

## Updates
Orrindale may change Zarvelle and these terms. The version shipped with your copy applies to it.

## Contact
[support@orrindale.com](mailto:support@orrindale.com)
`;

const TEXTS = { en: { privacy: PRIVACY_EN, terms: TERMS_EN } };

/** The Markdown text of a document ("privacy" or "terms") in a language, else in English. */
export function legalText(kind, lang) {
  return (TEXTS[lang] ?? TEXTS.en)[kind] ?? TEXTS.en[kind] ?? '';
}
