// The line protocol the main agent speaks inside its terminal output, and the
// filters that take its lines out of what the user sees. Everything here is a
// pure function of the chunk and the carry from the previous chunk, so a pane
// keeps one carry per filter and the result does not depend on where the
// terminal's reads happened to cut the stream.
import type { DeckEvent } from "../lib/agentRun";
import type { V4RuntimeEvent } from "../lib/v4";
import { codePointLength, lastCodePoints } from "../lib/text";

export const DECK_PREFIX = "@quelmaris-deck:";
export const ORVIK_PREFIX = "@quelmaris-orvik:";
/** A held block longer than this is shown rather than held any longer. */
export const MAX_TAGGED_BLOCK = 1_048_576;

const ESCAPES = /\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][\s\S]*?(?:\x07|\x1b\\)|\r/g;
const CSI_AND_LINE_ENDS = /\x1b\[[0-?]*[ -/]*[@-~]|[\r\n]/g;

/** The line without CSI and OSC sequences and carriage returns. */
export function cleanLine(line: string): string {
  if (line.indexOf("\x1b") < 0) {
    // Most lines end in CR LF and hold no escape at all.
    const cr = line.indexOf("\r");
    if (cr < 0) return line;
    if (cr === line.length - 1) return line.slice(0, cr);
    return line.replaceAll("\r", "");
  }
  return line.replace(ESCAPES, "");
}

interface JsonScan {
  /** Index into the joined buffer up to which it was scanned. */
  pos: number;
  /** Whether the buffer begins with the prefix, once it is long enough to tell. */
  prefixed: boolean | null;
  depth: number;
  inString: boolean;
  escaped: boolean;
  seenBrace: boolean;
}

/** What a tagged-line filter holds back between two chunks. */
export interface TaggedCarry {
  /** The held lines as the parser reads them: joined without line feeds. */
  readonly joined: string;
  /** The held lines as they are shown if they turn out not to be an event. */
  readonly shown: string;
  /** The raw start of a held line whose line feed has not arrived yet. */
  readonly partial: string;
  readonly scan: Readonly<JsonScan>;
  /**
   * A line judged before its line end arrived: its event was taken, or it
   * was shown cleaned. The carriage returns and the line feed that end it
   * come with the next piece of output and go the way the line went.
   */
  readonly open: OpenLine;
  /** Carriage returns after an open line, held until it is known whether a line feed follows. */
  readonly returns: string;
}

/** How a line whose line end has not come yet was judged. */
export type OpenLine = "" | "event" | "shown";

const freshScan = (): JsonScan => ({
  pos: 0,
  prefixed: null,
  depth: 0,
  inString: false,
  escaped: false,
  seenBrace: false,
});

export const emptyTaggedCarry: TaggedCarry = Object.freeze({
  joined: "",
  shown: "",
  partial: "",
  scan: Object.freeze(freshScan()),
  open: "",
  returns: "",
});

export function taggedCarryIsEmpty(carry: TaggedCarry): boolean {
  return carry.joined === "" && carry.partial === "" && carry.returns === "";
}

/**
 * Advances the brace scan over `piece`, the part of the buffer that begins at
 * `base`; true when the object is complete. It reads only the new piece: the
 * buffer is built by appending, and indexing into it would flatten the whole
 * of it again for every line of a long held block.
 */
function scanJson(scan: JsonScan, piece: string, base: number): boolean {
  let { depth, inString, escaped, seenBrace } = scan;
  // Jumps from one character that matters to the next rather than reading
  // every one: held blocks are mostly plain text.
  let i = Math.max(0, scan.pos - base);
  while (i < piece.length) {
    if (escaped) {
      escaped = false;
      i++;
      continue;
    }
    const special = inString ? IN_STRING : OUTSIDE_STRING;
    special.lastIndex = i;
    if (!special.test(piece)) break;
    i = special.lastIndex - 1;
    const c = piece.charCodeAt(i);
    if (c === 0x5c) escaped = true;
    else if (c === 0x22) inString = !inString;
    else if (c === 0x7b) {
      depth++;
      seenBrace = true;
    } else depth--;
    i++;
  }
  Object.assign(scan, { pos: base + piece.length, depth, inString, escaped, seenBrace });
  return seenBrace && !inString && depth === 0;
}

const IN_STRING = /["\\]/g;
const OUTSIDE_STRING = /["{}]/g;

export interface SplitResult {
  text: string;
  carry: TaggedCarry;
}

/**
 * Takes the lines that carry `prefix` (or, with an empty prefix, lines that
 * begin with "{") out of the output and hands each parsed one to `onEvent`.
 * A tagged line that does not parse yet is held, and the following lines are
 * joined to it without their line feeds (the terminal may have wrapped the
 * event), until it parses or can no longer become an event; then it is shown
 * cleaned, line by line.
 */
export function splitTaggedLines<T>(
  chunk: string,
  carry: TaggedCarry,
  prefix: string,
  parse: (line: string) => T | undefined,
  onEvent: (event: T) => void,
): SplitResult {
  let open: OpenLine = "";
  let returns = "";
  let data = carry.partial + chunk;
  if (carry.open !== "") {
    // Had the line end come with the line, an event's line would have gone
    // whole and a shown one would have ended in a bare line feed (cleaning
    // drops carriage returns); anything else after it is output of its own.
    const ahead = carry.returns + chunk;
    let crs = 0;
    while (crs < ahead.length && ahead.charCodeAt(crs) === 0x0d) crs++;
    if (crs === ahead.length) return { text: "", carry: { ...carry, returns: ahead } };
    if (ahead.charCodeAt(crs) === 0x0a) data = ahead.slice(carry.open === "event" ? crs + 1 : crs);
    else data = ahead;
  }
  // A line can be tagged only if it holds the first character of the prefix
  // (or "{"): lines before the next one are shown without being looked at.
  const tagChar = prefix === "" ? "{" : prefix[0];
  const prefixPoints = codePointLength(prefix);
  let text = "";
  let joined = carry.joined;
  let shown = carry.shown;
  let scan: JsonScan = { ...carry.scan };
  let partial = "";

  const tagged = (trimmed: string) =>
    trimmed !== "" && (prefix === "" ? trimmed.startsWith("{") : prefix.startsWith(trimmed) || trimmed.startsWith(prefix));
  const drop = () => {
    joined = "";
    shown = "";
    scan = freshScan();
  };

  const tagCode = tagChar.charCodeAt(0);
  let pos = 0;
  while (pos <= data.length) {
    if (joined === "") {
      const from = pos;
      let hit = data.indexOf(tagChar, pos);
      while (hit >= 0) {
        const lineStart = data.lastIndexOf("\n", hit - 1) + 1;
        if (mayBeTagged(data, lineStart, tagCode)) {
          pos = lineStart;
          break;
        }
        const nl = data.indexOf("\n", hit);
        hit = nl < 0 ? -1 : data.indexOf(tagChar, nl + 1);
      }
      if (hit < 0) {
        text += data.slice(from);
        break;
      }
      if (pos > from) text += data.slice(from, pos);
    }
    const nl = data.indexOf("\n", pos);
    const last = nl < 0;
    const raw = last ? data.slice(pos) : data.slice(pos, nl);
    pos = last ? data.length + 1 : nl + 1;
    const lf = last ? "" : "\n";
    if (joined === "") {
      // Cheap test first: most lines are plain text.
      const cleaned = cleanLine(raw);
      const trimmed = cleaned.trimStart();
      if (!tagged(trimmed)) {
        text += raw + lf;
        continue;
      }
      if (last) {
        // Its line feed has not come yet: judge the whole line when it has.
        const outcome = tryHeld(trimmed, trimmed, 0, trimmed, freshScan());
        if (outcome === "hold") partial = raw;
        else open = outcome;
        continue;
      }
      joined = trimmed;
      shown = trimmed + lf;
      if (tryHeld(joined, trimmed, 0, shown, scan) !== "hold") drop();
      continue;
    } else {
      const cleaned = cleanLine(raw);
      if (last) {
        const outcome = tryHeld(
          joined + cleaned,
          cleaned,
          joined.length,
          shown + cleaned,
          { ...scan },
        );
        if (outcome === "hold") partial = raw;
        else {
          drop();
          open = outcome;
        }
        continue;
      }
      const base = joined.length;
      joined += cleaned;
      shown += cleaned + lf;
      if (tryHeld(joined, cleaned, base, shown, scan) !== "hold") drop();
    }
  }

  return { text, carry: { joined, shown, partial, scan, open, returns } };

  // Parses or releases the held text; "hold" keeps it for the next line.
  function tryHeld(
    buffer: string,
    piece: string,
    base: number,
    display: string,
    s: JsonScan,
  ): "event" | "shown" | "hold" {
    if (s.prefixed === null && buffer.length >= prefix.length) {
      s.prefixed = buffer.startsWith(prefix);
      s.pos = prefix.length;
    }
    const complete = s.prefixed === true && scanJson(s, piece, base);
    // Both parsers accept only objects, so an incomplete one cannot parse.
    if (complete) {
      const event = parse(buffer);
      if (event !== undefined) {
        onEvent(event);
        return "event";
      }
    }
    // Code points are never more than UTF-16 units, so they are counted only
    // when the cheap length says they might matter.
    const tooLong = buffer.length > MAX_TAGGED_BLOCK && codePointLength(buffer) > MAX_TAGGED_BLOCK;
    const notPrefix = prefix !== "" && s.prefixed === false && codePointLength(buffer) >= prefixPoints;
    if (complete || tooLong || notPrefix) {
      text += display;
      return "shown";
    }
    return "hold";
  }
}

/**
 * False when the line's first character after blanks is plain ASCII other
 * than the tag's: such a line cannot be tagged. Escapes, carriage returns and
 * other characters take the full test, since cleaning or trimming may remove them.
 */
function mayBeTagged(data: string, lineStart: number, tagCode: number): boolean {
  for (let i = lineStart; i < data.length; i++) {
    const c = data.charCodeAt(i);
    if (c === 0x20 || c === 0x09 || c === 0x0b || c === 0x0c) continue;
    if (c === tagCode) return true;
    return c === 0x0d || c === 0x1b || c > 0x7e;
  }
  return true;
}

/** What is still held, as the user would have seen it had it not been held. */
export function releaseTaggedCarry(carry: TaggedCarry): string {
  if (carry.partial === "") return carry.shown;
  const cleaned = cleanLine(carry.partial);
  return carry.shown + (carry.joined === "" ? cleaned.trimStart() : cleaned);
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

function parseObject(text: string): Record<string, unknown> | undefined {
  try {
    const value: unknown = JSON.parse(text);
    return isObject(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

export function parseDeckEvent(line: string): DeckEvent | undefined {
  const trimmed = line.trim();
  if (!trimmed.startsWith(DECK_PREFIX)) return undefined;
  return parseObject(trimmed.slice(DECK_PREFIX.length)) as DeckEvent | undefined;
}

export function filterDeckEvents(chunk: string, carry: TaggedCarry, onEvent: (e: DeckEvent) => void): SplitResult {
  return splitTaggedLines(chunk, carry, DECK_PREFIX, parseDeckEvent, onEvent);
}

export const V4_RUNTIME_EVENTS: readonly string[] = [
  "v4_runtime_start",
  "provider_switched",
  "sub_agent_spawn",
  "sub_agent_output",
  "sub_agent_finish",
  "sub_agent_error",
  "sub_agent_cancelled",
  "sub_agent_timeout",
  "sandbox_stdout",
  "sandbox_stderr",
];

export function parseV4RuntimeEvent(line: string): V4RuntimeEvent | undefined {
  const trimmed = line.trim();
  if (!trimmed.startsWith("{")) return undefined;
  const value = parseObject(trimmed);
  if (!value || typeof value.event !== "string" || !V4_RUNTIME_EVENTS.includes(value.event)) return undefined;
  const event: V4RuntimeEvent = { event: value.event, payload: isObject(value.payload) ? value.payload : {} };
  if (typeof value.agent_id === "string") event.agent_id = value.agent_id;
  if (typeof value.task === "string") event.task = value.task;
  if (typeof value.ts === "number") event.ts = value.ts;
  return event;
}

export function filterV4RuntimeEvents(
  chunk: string,
  carry: TaggedCarry,
  onEvent: (e: V4RuntimeEvent) => void,
): SplitResult {
  return splitTaggedLines(chunk, carry, "", parseV4RuntimeEvent, onEvent);
}

/** Hides echoed code-plan summaries; the carry is the text after the last line feed, when it may become one. */
export function hideOrvikLines(chunk: string, carry: string): { text: string; carry: string } {
  const data = carry + chunk;
  const end = data.lastIndexOf("\n") + 1;
  const held = data.slice(end);
  // Only lines that hold the prefix can go; the rest is passed on in slices.
  let text = "";
  let from = 0;
  for (let at = data.indexOf(ORVIK_PREFIX); at >= 0 && at < end; ) {
    const start = data.lastIndexOf("\n", at - 1) + 1;
    const next = data.indexOf("\n", at) + 1;
    if (data.slice(start, next).trim().startsWith(ORVIK_PREFIX)) {
      text += data.slice(from, start);
      from = next;
    }
    at = data.indexOf(ORVIK_PREFIX, next);
  }
  text += data.slice(from, end);
  const trimmed = held.trim();
  if (held === "" || (trimmed !== "" && (ORVIK_PREFIX.startsWith(trimmed) || trimmed.startsWith(ORVIK_PREFIX)))) {
    return { text, carry: held };
  }
  return { text: text + held, carry: "" };
}

export interface ThinkState {
  inside: boolean;
  carry: string;
}

export const emptyThinkState: ThinkState = Object.freeze({ inside: false, carry: "" });

const OPEN_THINK = "<think>";
const CLOSE_THINK = "</think>";

/** The longest ending (at most 7 characters) that may be the start of a think tag. */
function tagStartAtEnd(text: string): number {
  for (let n = Math.min(7, text.length); n > 0; n--) {
    const end = text.slice(text.length - n);
    if (OPEN_THINK.startsWith(end) || CLOSE_THINK.startsWith(end)) return n;
  }
  return 0;
}

/** Removes the model's reasoning spans, tags included, across chunks. */
export function filterThinkSpans(chunk: string, state: ThinkState): { text: string; state: ThinkState } {
  let rest = state.carry + chunk;
  let inside = state.inside;
  let text = "";
  for (;;) {
    const tag = inside ? CLOSE_THINK : OPEN_THINK;
    const at = rest.indexOf(tag);
    if (at < 0) {
      const keep = tagStartAtEnd(rest);
      if (!inside) text += rest.slice(0, rest.length - keep);
      return { text, state: { inside, carry: rest.slice(rest.length - keep) } };
    }
    if (!inside) text += rest.slice(0, at);
    rest = rest.slice(at + tag.length);
    inside = !inside;
  }
}

export const FAILURE_CARRY = 8_192;
const FAILURE_PATTERN = /Error:[^]{0,4096}?\[(?:AGENT_EXECUTION_FAILED|AGENT_INCOMPLETE)\]/u;

/** Looks for the V3 agent's failure marker, which may be spread over several chunks. */
export function detectAgentFailure(chunk: string, carry: string): { carry: string; failed: boolean } {
  const text = (carry + chunk).replace(CSI_AND_LINE_ENDS, "");
  return { carry: lastCodePoints(text, FAILURE_CARRY), failed: FAILURE_PATTERN.test(text) };
}

/** A brief as the agent reads it from its terminal: one line, or a block between "{{{" and "}}}". */
export function frameBrief(brief: string): string {
  if (!brief.includes("\n")) return brief + "\r\n";
  return "{{{\r\n" + brief.replace(/\n/g, "\r\n") + "\r\n}}}\r\n";
}
