// Holds back an emulator's drawing while its pane floods.
//
// xterm.js (6.0) asks for a frame whenever a write has changed rows, and the page draws one at
// every chance it gets between two of the emulator's parse slices. Where GL is drawn by the
// processor the pane uses the DOM renderer, and a frame of a scrolled pane costs the page's one
// thread several times what the parse of the text between two frames does: a flood drawn at the
// page's frame rate spends most of its time drawing screens nobody can read. The emulator has no
// public way to draw less often, so the gate stands in front of the one place where its render
// service asks for a frame (`_core._renderService._renderDebouncer.refresh`), keeps the rows asked
// for while held, and passes them on, as one request, when let go. The emulator still draws only
// in its own frame callback, and always what its buffer holds then: the newest screen.
//
// The emulator's scroll bar is as eager: every row the buffer scrolls by sets its dimensions and
// position again (`_core._viewport._sync`), which has the page lay out and paint the bar between
// two parse slices however few frames the rows get; in a flood that cost a fifth of the parse
// rate. While held, the gate keeps those updates too and makes the newest one when let go, with
// the frame.
//
// And so is the selection: every scroll has the selection service ask for a frame in which it hands
// the selection to the render service (`_core._renderService.handleSelectionChanged`), and the DOM
// renderer answers that by drawing every row, selection or not, outside the frames the gate holds.
// In a flood that drew the whole screen at the page's frame rate after all, and the drawing, layout
// and painting of those rows took a quarter of the flood's time. While held, the gate keeps the
// newest selection and hands it over when let go, before the frame.
//
// The three objects are internal to the installed version; drawGate.test.ts opens a real emulator
// and fails when one is missing. Where the frame requester is missing the gate does nothing, and
// the pane draws as often as before; where only the scroll bar or the selection's hand-over is,
// that goes through as before.
import type { Terminal } from "@xterm/xterm";

interface RowRefresher {
  refresh(start: number | undefined, end: number | undefined, rowCount: number): void;
}

interface ScrollBarSync {
  _sync(ydisp?: number): void;
}

type SelectionPoint = [number, number] | undefined;

interface SelectionTaker {
  handleSelectionChanged(start: SelectionPoint, end: SelectionPoint, columnSelectMode: boolean): void;
}

export interface DrawGate {
  /** From now on, frames the emulator asks for wait. */
  hold(): void;
  /** Asks for one frame for everything held, and lets later requests through again. */
  release(): void;
  readonly held: boolean;
  /** Puts the emulator's own request back. */
  dispose(): void;
}

/** The emulator's frame requester, where the installed version has it where this gate expects. */
export function frameRequester(terminal: Terminal): RowRefresher | null {
  const core = (terminal as unknown as { _core?: { _renderService?: { _renderDebouncer?: unknown } } })._core;
  const debouncer = core?._renderService?._renderDebouncer as Partial<RowRefresher> | undefined;
  return debouncer && typeof debouncer.refresh === "function" ? (debouncer as RowRefresher) : null;
}

/** The emulator's scroll bar, where the installed version has it where this gate expects. */
export function scrollBarSync(terminal: Terminal): ScrollBarSync | null {
  const core = (terminal as unknown as { _core?: { _viewport?: unknown } })._core;
  const viewport = core?._viewport as Partial<ScrollBarSync> | undefined;
  return viewport && typeof viewport._sync === "function" ? (viewport as ScrollBarSync) : null;
}

/** Where the emulator hands its selection to its renderer, where the installed version has it. */
export function selectionTaker(terminal: Terminal): SelectionTaker | null {
  const core = (terminal as unknown as { _core?: { _renderService?: unknown } })._core;
  const service = core?._renderService as Partial<SelectionTaker> | undefined;
  return service && typeof service.handleSelectionChanged === "function" ? (service as SelectionTaker) : null;
}

interface HeldCalls {
  hold(): void;
  release(): void;
  dispose(): void;
}

// While held, keeps the calls of `target[key]` and makes the newest one, with its arguments, when
// let go, unless `needless` says that, after the call last made, it has nothing to do.
function holdNewestCall<A extends unknown[]>(
  target: object | null,
  key: string,
  needless: (next: A, made: A | null) => boolean = () => false,
): HeldCalls {
  if (!target) return { hold() {}, release() {}, dispose() {} };
  const methods = target as Record<string, unknown>;
  const own = Object.prototype.hasOwnProperty.call(target, key);
  const original = methods[key] as (...args: A) => unknown;
  let held = false;
  let newest: A | null = null;
  let made: A | null = null;
  const make = (self: unknown, args: A) => {
    made = args;
    return original.apply(self, args);
  };
  methods[key] = function (this: unknown, ...args: A) {
    if (!held) return make(this, args);
    newest = args;
  };
  return {
    hold() {
      held = true;
    },
    release() {
      held = false;
      if (!newest) return;
      const args = newest;
      newest = null;
      if (!needless(args, made)) make(target, args);
    },
    dispose() {
      held = false;
      newest = null;
      if (own) methods[key] = original;
      else delete methods[key];
    },
  };
}

// The newest selection handed over. Where there was no selection before and is none now, nothing
// needs drawing but the frame itself: handed over, that "no selection" would have the DOM renderer
// draw every row a second time. Before the first hand-over through the gate, what the renderer has
// is not known.
type Selection = Parameters<SelectionTaker["handleSelectionChanged"]>;
const noSelection = (args: Selection) => !args[0] || !args[1];
const holdSelection = (taker: SelectionTaker | null) =>
  holdNewestCall<Selection>(
    taker,
    "handleSelectionChanged",
    (next, made) => made !== null && noSelection(made) && noSelection(next),
  );

// The newest scroll bar update; its argument is the scroll position the emulator wanted then, or
// none for "where the buffer is".
const holdScrollBar = (bar: ScrollBarSync | null) => holdNewestCall<[number?]>(bar, "_sync");

export function gateDrawing(terminal: Terminal): DrawGate | null {
  const target = frameRequester(terminal);
  if (!target) return null;
  const own = Object.prototype.hasOwnProperty.call(target, "refresh");
  const original = target.refresh;
  let held = false;
  let start: number | undefined;
  let end: number | undefined;
  let rowCount = 0;
  let waiting = false;

  const bar = holdScrollBar(scrollBarSync(terminal));
  const selection = holdSelection(selectionTaker(terminal));

  const pass = (from: number | undefined, to: number | undefined, rows: number) => original.call(target, from, to, rows);
  target.refresh = (from, to, rows) => {
    if (!held) return pass(from, to, rows);
    // As the emulator's own debouncer does: unset ends mean the whole screen.
    const first = from ?? 0;
    const last = to ?? rows - 1;
    start = waiting && start !== undefined ? Math.min(start, first) : first;
    end = waiting && end !== undefined ? Math.max(end, last) : last;
    rowCount = rows;
    waiting = true;
  };

  return {
    hold() {
      held = true;
      bar.hold();
      selection.hold();
    },
    release() {
      held = false;
      bar.release();
      selection.release();
      if (!waiting) return;
      waiting = false;
      pass(start, end, rowCount);
    },
    get held() {
      return held;
    },
    dispose() {
      held = false;
      waiting = false;
      bar.dispose();
      selection.dispose();
      if (own) target.refresh = original;
      else delete (target as Partial<RowRefresher>).refresh;
    },
  };
}
