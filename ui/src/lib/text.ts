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

// Characters that, shown as they are, change what the rest of a name looks like: C0 controls,
// DEL and C1 controls (a terminal or a dialog may act on them, a page draws them as nothing),
// the bidirectional marks, embeddings, overrides and isolates (U+202E turns "txt.exe" into
// "exe.txt"), and the line and paragraph separators.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u061c\u200e\u200f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g;

const escaped = (ch: string) => {
  const code = ch.charCodeAt(0);
  return code <= 0xff ? `\\x${code.toString(16).padStart(2, "0")}` : `\\u${code.toString(16).padStart(4, "0")}`;
};

/**
 * A name the app did not write (a file's, a workspace's, a pane's), made safe to show: every
 * character that would act instead of being seen is written out as its escape, `\x1b` or
 * `\u202e`, so that the name reads as what it is.
 */
export function shownName(name: string): string {
  return name.replace(HIDDEN, escaped);
}

/**
 * The text broken into lines of at most `width` code points at its spaces, so that a terminal
 * that wraps at its edge never cuts a word; a word longer than the width keeps a line of its own
 * (and the terminal wraps it). Lines are joined with CR LF, as a terminal takes them.
 */
export function wrapWords(text: string, width: number): string {
  const lines: string[] = [];
  let line = "";
  for (const word of text.split(" ").filter((w) => w !== "")) {
    if (line && codePointLength(line) + 1 + codePointLength(word) > width) {
      lines.push(line);
      line = word;
    } else {
      line = line ? `${line} ${word}` : word;
    }
  }
  if (line) lines.push(line);
  return lines.join("\r\n");
}
