// The native side counts its limits in bytes of UTF-8; the page cuts a text
// before it gets there, never inside a character (a cut surrogate pair would
// arrive as a replacement character).

/** Longest media prompt the provider adapters accept. */
export const PROMPT_MAX_BYTES = 16_000;

const utf8Bytes = (codePoint: number) => (codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4);

/** The longest start of `text` whose UTF-8 form fits in `maxBytes`. */
export function cutToUtf8Bytes(text: string, maxBytes: number): string {
  // Every UTF-16 unit is at most 3 bytes, so a short text needs no walk.
  if (text.length * 3 <= maxBytes) return text;
  let bytes = 0;
  let i = 0;
  while (i < text.length) {
    const cp = text.codePointAt(i)!;
    // A lone surrogate is sent as U+FFFD, three bytes.
    const size = cp >= 0xd800 && cp <= 0xdfff ? 3 : utf8Bytes(cp);
    if (bytes + size > maxBytes) break;
    bytes += size;
    i += cp > 0xffff ? 2 : 1;
  }
  return text.slice(0, i);
}

export const utf8Length = (text: string) => new TextEncoder().encode(text).length;
