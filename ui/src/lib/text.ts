// Character counts of the deck are counts of code points, so that a cut never
// leaves half of a surrogate pair behind (which the native side would read as
// an invalid character).

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

export function codePointLength(text: string): number {
  let n = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (isLow(c) && i > 0 && isHigh(text.charCodeAt(i - 1))) n--;
  }
  return n;
}

/** The first `max` code points of the text. */
export function firstCodePoints(text: string, max: number): string {
  if (text.length <= max) return text;
  let count = 0;
  let i = 0;
  while (i < text.length && count < max) {
    i += isHigh(text.charCodeAt(i)) && i + 1 < text.length && isLow(text.charCodeAt(i + 1)) ? 2 : 1;
    count++;
  }
  return text.slice(0, i);
}

/** The last `max` code points of the text. */
export function lastCodePoints(text: string, max: number): string {
  if (text.length <= max) return text;
  let count = 0;
  let i = text.length;
  while (i > 0 && count < max) {
    i -= isLow(text.charCodeAt(i - 1)) && i - 2 >= 0 && isHigh(text.charCodeAt(i - 2)) ? 2 : 1;
    count++;
  }
  return text.slice(i);
}
