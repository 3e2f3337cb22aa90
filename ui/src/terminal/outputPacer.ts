// Feeds a pane's output to its emulator at the emulator's own speed without taking the page from
// the other panes.
//
// Left to itself, xterm.js (6.0) parses for 12 ms, then waits for a zero-delay timer so that the
// page may draw. In a flood that timer is nested in the one before it, and the page clamps nested
// timers to 4 ms: a third of the time the parser could have used. And at every such pause the
// page draws the whole scrolled screen, which, where the processor draws it, costs more than the
// parse did. So the pacer hands the emulator one piece at a time and the next one from a task of
// its own (a message to itself: no timer nesting, no clamp), and while the pane floods it lets the
// emulator draw only a few frames a second, always its newest screen; the last one as soon as the
// flood stops. Pieces are smaller while someone is typing in the window, so that a key's echo in
// another pane waits for a short parse at most.
import type { DrawGate } from "./drawGate";

export interface PacerTiming {
  now(): number;
  /** Runs `fn` in a task of its own, soon, without the clamp of nested timers. */
  post(fn: () => void): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface PacerSettings {
  /** The largest piece handed to the emulator at once. */
  pieceChars: number;
  /** The largest piece while a key was typed in the window within the last moment. */
  typingPieceChars: number;
  /**
   * While a key was typed, a piece also takes no longer than this to parse at the rate the
   * emulator has shown (on a loaded machine it parses slower), but is never below `leastChars`.
   */
  typingPieceMs: number;
  leastChars: number;
  /** Characters since the pane was last idle from which on its output counts as a flood. */
  floodChars: number;
  /** The time between two frames of a flooding pane. */
  floodFrameMs: number;
  /** Idle time after which a flood has stopped (its last frame is drawn then). */
  idleMs: number;
}

export const PACER_SETTINGS: PacerSettings = {
  pieceChars: 1 << 20,
  typingPieceChars: 256 * 1024,
  typingPieceMs: 6,
  leastChars: 16 * 1024,
  floodChars: 256 * 1024,
  floodFrameMs: 250,
  // Long enough not to take a pause of the transport in a flood for its end (each such end draws).
  idleMs: 50,
};

export interface OutputPacer {
  /** Queues text for the emulator, after everything queued before it. */
  push(text: string): void;
  /** Characters pushed that the emulator has not parsed yet. */
  readonly queued: number;
  /** Whether the pane counts as flooding (its frames are spaced). */
  readonly flooding: boolean;
  /** The pane's own user typed: its next frame is drawn at once. */
  userInput(): void;
  /** Drops what is queued and stops every timer; the gate lets the emulator draw again. */
  dispose(): void;
}

export interface PacerDeps {
  /** The emulator's write: `done` runs once the text is parsed. */
  write(data: string, done: () => void): void;
  /** Called as the emulator parses, with the characters still queued. */
  parsed(queued: number): void;
  gate: DrawGate | null;
  timing: PacerTiming;
  /** Whether a key was typed anywhere in the window within the last moment. */
  typing(): boolean;
  settings?: PacerSettings;
}

// The first text of a piece, the mark from which its parse is timed.
const HEAD_CHARS = 64;

// Where to cut `text` to keep at most `room` characters, never between the two halves of a
// surrogate pair.
function cutAt(text: string, room: number) {
  if (room >= text.length) return text.length;
  const code = text.charCodeAt(room - 1);
  return code >= 0xd800 && code <= 0xdbff ? room - 1 : room;
}

export function createOutputPacer(deps: PacerDeps): OutputPacer {
  const settings = deps.settings ?? PACER_SETTINGS;
  const { timing, gate } = deps;
  const pending: string[] = [];
  let head = 0;
  let queued = 0;
  let writing = false;
  let posted = false;
  let disposed = false;
  let flooding = false;
  let sinceIdle = 0;
  let frameTimer: unknown = null;
  let idleTimer: unknown = null;
  // Characters the emulator parses a millisecond, from the pieces so far (0: not known yet).
  let rate = 0;

  const stopTimer = (handle: unknown) => {
    if (handle !== null) timing.clearTimeout(handle);
    return null;
  };

  // One frame of the flood now, and the next one floodFrameMs later while it lasts.
  const frame = () => {
    frameTimer = null;
    if (disposed || !flooding || !gate) return;
    gate.release();
    gate.hold();
    frameTimer = timing.setTimeout(frame, settings.floodFrameMs);
  };

  const endFlood = () => {
    flooding = false;
    sinceIdle = 0;
    frameTimer = stopTimer(frameTimer);
    gate?.release();
  };

  const becameIdle = () => {
    idleTimer = stopTimer(idleTimer);
    idleTimer = timing.setTimeout(() => {
      idleTimer = null;
      if (disposed || writing || queued > 0) return;
      endFlood();
    }, settings.idleMs);
  };

  // The texts of the next piece, as they came where they fit whole: joined, they would be copied
  // into a new string for every piece.
  const take = (limit: number) => {
    const texts: string[] = [];
    let length = 0;
    while (head < pending.length && length < limit) {
      const next = pending[head];
      const room = limit - length;
      if (next.length <= room) {
        texts.push(next);
        length += next.length;
        head++;
        continue;
      }
      // Cut a long text, never between the two halves of a surrogate pair.
      let cut = cutAt(next, room);
      if (cut <= 0) {
        if (length) break;
        cut = 2;
      }
      texts.push(next.slice(0, cut));
      length += cut;
      pending[head] = next.slice(cut);
    }
    if (head > 64 && head * 2 > pending.length) {
      pending.splice(0, head);
      head = 0;
    }
    return { texts, length };
  };

  const pieceLimit = () => {
    if (!deps.typing()) return settings.pieceChars;
    if (!rate) return settings.typingPieceChars;
    return Math.max(settings.leastChars, Math.min(settings.typingPieceChars, Math.floor(rate * settings.typingPieceMs)));
  };

  const pump = () => {
    posted = false;
    if (disposed || writing) return;
    if (head >= pending.length) {
      becameIdle();
      return;
    }
    const piece = take(pieceLimit());
    // The piece's first few characters go as a text of their own: the emulator calls back after
    // each text from inside one parse loop, so from that first call to the last is the parse of the
    // rest alone. Timed from the hand-over instead, a piece counted whatever ran before the
    // emulator began (the next output arriving, another pane, a frame); the slower rate made the
    // next pieces smaller, and those waits a larger part of each.
    // Only while flooding: then the emulator's frames are held, so the extra text asks for none.
    const first = piece.texts[0];
    const mark = flooding ? cutAt(first, HEAD_CHARS) : 0;
    const split = mark > 0 && mark < first.length;
    if (split) piece.texts.splice(0, 1, first.slice(0, mark), first.slice(mark));
    const timed = split ? piece.length - mark : 0;
    writing = true;
    let began = 0;
    let left = piece.texts.length;
    piece.texts.forEach((text, index) => {
      deps.write(text, () => {
        if (disposed) return;
        queued -= text.length;
        deps.parsed(queued);
        if (index === 0) began = timing.now();
        if (--left > 0) return;
        writing = false;
        const took = timing.now() - began;
        if (timed >= settings.leastChars && took > 0) {
          const now = timed / took;
          rate = rate ? rate * 0.7 + now * 0.3 : now;
        }
        // The emulator calls this from inside its parse loop: the next piece, handed over here,
        // would join that loop and its nested timers.
        if (!posted) {
          posted = true;
          timing.post(pump);
        }
      });
    });
  };

  return {
    push(text) {
      if (disposed || !text) return;
      pending.push(text);
      queued += text.length;
      sinceIdle += text.length;
      idleTimer = stopTimer(idleTimer);
      if (!flooding && gate && sinceIdle >= settings.floodChars) {
        flooding = true;
        gate.hold();
        frameTimer = stopTimer(frameTimer);
        frameTimer = timing.setTimeout(frame, settings.floodFrameMs);
      }
      if (!writing && !posted) pump();
    },
    get queued() {
      return queued;
    },
    get flooding() {
      return flooding;
    },
    userInput() {
      if (flooding) endFlood();
    },
    dispose() {
      if (disposed) return;
      disposed = true;
      pending.length = 0;
      head = 0;
      queued = 0;
      frameTimer = stopTimer(frameTimer);
      idleTimer = stopTimer(idleTimer);
      gate?.release();
    },
  };
}

// Tasks of their own through the window's `setImmediate` (shell/immediate.ts: a message the window
// posts to itself), which the page does not clamp as it does nested timers. Not a MessageChannel:
// in this engine a port's messages go through the network process, and that trip took 4 to 6 ms
// between two pieces of a flood, a sixth of its time alone and more with the smaller pieces beside
// typing.
export function postTask(fn: () => void) {
  const immediate = typeof window === "undefined" ? undefined : window.setImmediate;
  if (typeof immediate === "function") immediate.call(window, fn);
  else setTimeout(fn, 0);
}

export const pageTiming: PacerTiming = {
  now: () => performance.now(),
  post: postTask,
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

// Keys typed into any pane of the window, for the pieces' size.
let lastTypedAt = -Infinity;
export const TYPING_MS = 1_000;
export function noteTyping(now = performance.now()) {
  lastTypedAt = now;
}
export function typedRecently(now = performance.now()) {
  return now - lastTypedAt < TYPING_MS;
}
