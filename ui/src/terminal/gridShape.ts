// How the deck's panes share the grid: side by side only while each pane keeps
// a full line, else stacked in fewer columns, and never so small that a pane's
// grid would spill out of its box.
import { MIN_COLS, MIN_ROWS } from "./fit";

/**
 * A line of text as git and mail wrap it, and a full terminal screen: beyond
 * these, more cells in one pane matter less than room for the others.
 */
export const LINE_COLS = 72;
export const FULL_ROWS = 24;
/** A pane's size beyond its cells: the emulator's scroll bar and padding and the pane's border across; the header, border and padding down. */
export const PANE_CHROME = { width: 14 + 8 + 2, height: 41 };
/** A pane comfortable to work in: the panes get near this before any of them gets wider lines. */
export const COMFORT_COLS = 40;
export const COMFORT_ROWS = 8;
/** Rows a pane keeps before the deck leaves its side columns open: ten even in the least window. */
export const ROOMY_ROWS = 10;
/** The least width of a split pane, whatever its cells. */
export const PANE_MIN_SIZE = 180;

export interface CellSize {
  width: number;
  height: number;
}

export interface GridShape {
  /** Pane indexes by column, left to right, each column top to bottom, in the layout's order. */
  columns: number[][];
  /** The grid's size the shape was made for, when it was measured. */
  size: { width: number; height: number } | null;
  /** Minimum sizes for the splits: of a column across, of a pane down its column. */
  minWidth: number;
  minHeight: number;
  /** Whether every pane's box holds at least the emulator's floor of cells (unknown size: assumed). */
  holds: boolean;
  /** Whether, besides, every pane keeps ROOMY_ROWS rows. */
  roomy: boolean;
}

const sum = (values: number[]) => values.reduce((a, b) => a + b, 0);

/** The box that shows a grid of the floor's size: a pane held at the floor in a smaller box hides cells. */
export function floorBox(cell: CellSize) {
  return { width: MIN_COLS * cell.width + PANE_CHROME.width, height: MIN_ROWS * cell.height + PANE_CHROME.height };
}

/** Contiguous groups of the panes, in order, whose largest total share is the smallest. */
export function balancedColumns(shares: number[], count: number): number[][] {
  const n = shares.length;
  let best = null as number[][] | null;
  let bestLargest = Infinity;
  const walk = (from: number, left: number, groups: number[][]) => {
    if (left === 1) {
      const all = [...groups, range(from, n)];
      const largest = Math.max(...all.map((g) => sum(g.map((i) => shares[i]))));
      if (largest < bestLargest - 1e-9) {
        best = all;
        bestLargest = largest;
      }
      return;
    }
    for (let end = from + 1; end <= n - left + 1; end++) walk(end, left - 1, [...groups, range(from, end)]);
  };
  walk(0, count, []);
  return best ?? [range(0, n)];
}

function range(from: number, to: number) {
  return Array.from({ length: to - from }, (_, i) => from + i);
}

/** The split minimums for columns of panes in a grid: the floor's box, given way only where the grid cannot hold it. */
function minimums(columns: number[][], size: { width: number; height: number }, cell: CellSize) {
  const floor = floorBox(cell);
  const tallest = Math.max(...columns.map((c) => c.length));
  return {
    minWidth: Math.max(1, Math.min(Math.max(PANE_MIN_SIZE, floor.width), Math.floor(size.width / columns.length))),
    minHeight: Math.max(1, Math.min(floor.height, Math.floor(size.height / tallest))),
  };
}

/** A pane's frame down, as drawn: its one-height header (22), its borders (2), the emulator's padding (8). */
export const PANE_FRAME_HEIGHT = 22 + 2 + 8;

/**
 * The least height of a stacked pane as the splits hold it: ROOMY_ROWS rows where the column has
 * room for every pane to keep them (a divider dragged in a large window then cannot leave a pane
 * a few rows once the window is small), else the shape's own minimum, so that the dividers still
 * move in a grid too short for that.
 */
export function stackedMinHeight(shape: GridShape, cell: CellSize): number {
  if (!shape.size) return shape.minHeight;
  const tallest = Math.max(1, ...shape.columns.map((c) => c.length));
  const roomy = ROOMY_ROWS * cell.height + PANE_FRAME_HEIGHT;
  return shape.size.height / tallest >= roomy ? Math.max(shape.minHeight, roomy) : shape.minHeight;
}

/** Each pane's cells (by pane index) in a shape, at the sizes its splits start at. */
export function paneCells(columns: number[][], shares: number[], size: { width: number; height: number }, cell: CellSize) {
  const { minWidth, minHeight } = minimums(columns, size, cell);
  const widths = splitSizes(size.width, columns.map((c) => sum(c.map((i) => shares[i]))), minWidth);
  const cells: Array<{ cols: number; rows: number }> = [];
  columns.forEach((column, c) => {
    const heights = splitSizes(size.height, column.map((i) => shares[i]), minHeight);
    column.forEach((i, k) => {
      cells[i] = {
        cols: Math.max(0, Math.floor((widths[c] - PANE_CHROME.width) / cell.width)),
        rows: Math.max(0, Math.floor((heights[k] - PANE_CHROME.height) / cell.height)),
      };
    });
  });
  return cells;
}

const share = (have: number, want: number) => Math.min(1, have / want);

/**
 * The shape for a grid of the given size. First how much of every pane's grid
 * its box can show (below 30×4 the emulator is held at the floor and the rest
 * would be hidden); then how close the least comfortable pane comes to 40×8;
 * then the smallest pane's columns up to a line of 72, so that panes that are
 * comfortable stacked go side by side only once each of them keeps such a line
 * (folding the deck's side columns widens them rather than splitting them
 * further); then its rows up to a full screen; then the most columns. A
 * vertical layout stays one column.
 */
export function gridShape(
  direction: "horizontal" | "vertical",
  shares: number[],
  size: { width: number; height: number } | null,
  cell: CellSize,
): GridShape {
  const n = shares.length;
  const weights = shares.map((s) => (Number.isFinite(s) && s > 0 ? s : 0));
  const known = size !== null && size.width > 0 && size.height > 0;
  if (!known || n === 0) {
    const columns = direction === "vertical" || n === 0 ? [range(0, n)] : range(0, n).map((i) => [i]);
    return { columns, size: known ? size : null, minWidth: PANE_MIN_SIZE, minHeight: PANE_MIN_SIZE, holds: true, roomy: true };
  }
  const counts = direction === "vertical" ? [1] : range(1, n + 1).reverse();
  let best = null as { columns: number[][]; score: number[] } | null;
  for (const count of counts) {
    const columns = count === n ? range(0, n).map((i) => [i]) : balancedColumns(weights, count);
    const cells = paneCells(columns, weights, size, cell);
    const shown = Math.min(...cells.map((c) => share(c.cols, MIN_COLS) * share(c.rows, MIN_ROWS)));
    const comfort = Math.min(...cells.map((c) => share(c.cols, COMFORT_COLS) * share(c.rows, COMFORT_ROWS)));
    const cols = Math.min(LINE_COLS, ...cells.map((c) => c.cols));
    const rows = Math.min(FULL_ROWS, ...cells.map((c) => c.rows));
    const score = [shown, comfort, cols, rows];
    // Counts run from the most columns down: only a better score takes over.
    const better = (a: number[], b: number[]) => {
      for (let k = 0; k < a.length; k++) {
        if (a[k] > b[k] + 1e-9) return true;
        if (a[k] < b[k] - 1e-9) return false;
      }
      return false;
    };
    if (!best || better(score, best.score)) best = { columns, score };
  }
  const columns = best!.columns;
  const holds = best!.score[0] >= 1 - 1e-9;
  const roomy = holds && paneCells(columns, weights, size, cell).every((c) => c.rows >= ROOMY_ROWS);
  return { columns, size, ...minimums(columns, size, cell), holds, roomy };
}

/**
 * Pixel sizes along a split for panes of the given weights, none below the
 * minimum, in whole pixels that add up to the total: what the split would
 * settle on, given to it from the start so that it is drawn once.
 */
export function splitSizes(total: number, weights: number[], min: number): number[] {
  const w = weights.map((x) => (Number.isFinite(x) && x > 0 ? x : 0));
  const atMin = w.map(() => false);
  let sizes: number[] = [];
  for (let round = 0; round <= w.length; round++) {
    const free = w.filter((_, i) => !atMin[i]);
    const freeWeight = sum(free);
    const freeSpace = total - min * atMin.filter(Boolean).length;
    sizes = w.map((x, i) => (atMin[i] ? min : freeWeight > 0 ? (x / freeWeight) * freeSpace : freeSpace / free.length));
    const below = sizes.map((size, i) => !atMin[i] && size < min);
    if (!below.includes(true)) break;
    below.forEach((b, i) => (atMin[i] ||= b));
  }
  const whole = sizes.map(Math.floor);
  const largest = whole.indexOf(Math.max(...whole));
  whole[largest] += total - sum(whole);
  return whole;
}
