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
// That object is internal to the installed version; drawGate.test.ts opens a real emulator and
// fails when it is missing. Where it is missing the gate does nothing, and the pane draws as often
// as before.
import type { Terminal } from "@xterm/xterm";

interface RowRefresher {
  refresh(start: number | undefined, end: number | undefined, rowCount: number): void;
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
    },
    release() {
      held = false;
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
      if (own) target.refresh = original;
      else delete (target as Partial<RowRefresher>).refresh;
    },
  };
}
