// Sizing of a pane's emulator against its box and of the session against the emulator.
import { ptyResize } from "../shell/commands";
import type { PaneTerminal } from "./paneTerminal";

export const MIN_COLS = 30;
export const MIN_ROWS = 4;
export const FALLBACK_COLS = 80;
export const FALLBACK_ROWS = 24;

export interface Size {
  cols: number;
  rows: number;
}

export interface FitClock {
  /** Resolves on the next animation frame. */
  frame(): Promise<void>;
  now(): number;
  /** Resolves once the page's fonts are loaded; a failure is ignored. */
  fonts(): Promise<unknown>;
  /** Resolves after `ms`; without it the settle wait looks at frames only. */
  sleep?(ms: number): Promise<void>;
}

export const realClock: FitClock = {
  frame: () =>
    new Promise<void>((resolve) => {
      if (typeof requestAnimationFrame === "function") requestAnimationFrame(() => resolve());
      else setTimeout(resolve, 16);
    }),
  now: () => Date.now(),
  fonts: () => (typeof document !== "undefined" && document.fonts ? document.fonts.ready : Promise.resolve()),
  sleep: (ms) => new Promise<void>((resolve) => setTimeout(resolve, ms)),
};

export const sameSize = (a: Size, b: Size) => a.cols === b.cols && a.rows === b.rows;

function tryFit(term: PaneTerminal) {
  try {
    term.fit();
  } catch {
    // A box without layout yet: the size stays and the minimum below applies.
  }
}

const FLOOR: Size = { cols: MIN_COLS, rows: MIN_ROWS };

/**
 * Fits to the box. A dimension the box cannot hold at the floor of 30×4 takes
 * the wanted size instead (itself at least the floor); the other keeps what the
 * box shows, so the session always gets the cells a user sees.
 */
export function fitWithMinimum(term: PaneTerminal, want: Size = FLOOR): Size {
  tryFit(term);
  if (term.cols < MIN_COLS || term.rows < MIN_ROWS) {
    const cols = term.cols < MIN_COLS ? Math.max(want.cols, MIN_COLS) : term.cols;
    const rows = term.rows < MIN_ROWS ? Math.max(want.rows, MIN_ROWS) : term.rows;
    term.resize(cols, rows);
  }
  return { cols: term.cols, rows: term.rows };
}

export interface SettleOptions {
  stableMs?: number;
  capMs?: number;
  /** False once the pane is gone: the wait ends at once. */
  alive?: () => boolean;
}

/**
 * Waits until the box and the emulator have kept one size for the stable time
 * (a pane mounts while its split is still being laid out). Any laid-out box
 * that holds still is settled, however few cells it holds: a narrow split is
 * as final as a wide one, and the floor then applies. Only a box with no
 * layout at all (hidden, or not yet placed) runs to the cap, which settles on
 * 80×24.
 */
export async function settleWait(term: PaneTerminal, box: HTMLElement, options: SettleOptions = {}, clock = realClock) {
  const stableMs = options.stableMs ?? 450;
  const capMs = options.capMs ?? 8_000;
  const alive = options.alive ?? (() => true);
  try {
    await clock.fonts();
  } catch {
    // Fallback fonts measure too.
  }
  const start = clock.now();
  let previous: { w: number; h: number; cols: number; rows: number } | null = null;
  let stableSince: number | null = null;
  // When the stable time is due before the next frame: a page busy drawing its
  // emulators may paint only every few hundred milliseconds.
  let due: number | null = null;
  while (alive()) {
    await (due !== null && clock.sleep ? Promise.race([clock.frame(), clock.sleep(Math.max(0, due - clock.now()))]) : clock.frame());
    if (!alive()) return;
    const now = clock.now();
    if (now - start >= capMs) {
      fitWithMinimum(term, { cols: FALLBACK_COLS, rows: FALLBACK_ROWS });
      return;
    }
    tryFit(term);
    const current = { w: box.clientWidth, h: box.clientHeight, cols: term.cols, rows: term.rows };
    // Any box with a layout counts, however small: one a tall notice leaves two rows high is as
    // final as any other, and the floor then applies.
    const laidOut = current.w > 0 && current.h > 0;
    const unchanged =
      previous !== null &&
      previous.w === current.w &&
      previous.h === current.h &&
      previous.cols === current.cols &&
      previous.rows === current.rows;
    // The stable period runs from the frame that first showed this size: on a
    // busy page frames can be far apart, and the one that confirms the size
    // should not have to wait a whole period more.
    if (!unchanged) stableSince = now;
    else if (laidOut && stableSince !== null && now - stableSince >= stableMs) {
      fitWithMinimum(term);
      return;
    }
    due = laidOut && stableSince !== null ? stableSince + stableMs : null;
    previous = current;
  }
}

/**
 * Fits twice a frame apart. When the two disagree the layout is still moving;
 * the emulator then keeps the size the session already has.
 */
export async function doubleCheckedFit(term: PaneTerminal, last: Size, clock = realClock): Promise<Size> {
  const first = fitWithMinimum(term);
  await clock.frame();
  const second = fitWithMinimum(term);
  if (!sameSize(first, second) && last.cols >= MIN_COLS && last.rows >= MIN_ROWS) {
    term.resize(last.cols, last.rows);
    return { ...last };
  }
  return second;
}

export interface ResizeDeps {
  resize?: (id: string, cols: number, rows: number) => Promise<unknown>;
  warn?: (...args: unknown[]) => void;
}

/** Tells the session its size; one retry, then a warning (the pane goes on either way). */
export async function resizeWithRetry(id: string, size: Size, deps: ResizeDeps = {}) {
  const resize = deps.resize ?? ptyResize;
  const warn = deps.warn ?? ((...args: unknown[]) => console.warn(...args));
  try {
    await resize(id, size.cols, size.rows);
  } catch (first) {
    warn("[XTermPane] ptyResize failed, retrying once", first);
    try {
      await resize(id, size.cols, size.rows);
    } catch (second) {
      warn("[XTermPane] ptyResize retry failed; PTY size may be out of sync", second);
    }
  }
}
