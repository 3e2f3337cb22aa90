// How the deck's panes share the grid: side by side while each holds a
// shell's worth of columns, else stacked in fewer columns, so that no pane is
// squeezed to a strip while another has room to spare.
import { MIN_COLS, MIN_ROWS } from "./fit";

/** Columns and rows a pane should have before the panes go further side by side. */
export const COMFORT_COLS = 40;
export const COMFORT_ROWS = 8;
/** A pane's size beyond its cells: the emulator's scroll bar and padding and the pane's border across; the header, border and padding down. */
export const PANE_CHROME = { width: 14 + 8 + 2, height: 41 };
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
}

const sum = (values: number[]) => values.reduce((a, b) => a + b, 0);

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

/** The cells of the smallest pane of a shape, across and down (possibly of two different panes). */
export function smallestCells(columns: number[][], shares: number[], size: { width: number; height: number }, cell: CellSize) {
  const total = sum(shares) || 1;
  let cols = Infinity;
  let rows = Infinity;
  for (const column of columns) {
    const width = (sum(column.map((i) => shares[i])) / total) * size.width;
    // Down a column the splits keep the panes near each other's size once space is short.
    const height = size.height / column.length;
    cols = Math.min(cols, Math.floor((width - PANE_CHROME.width) / cell.width));
    rows = Math.min(rows, Math.floor((height - PANE_CHROME.height) / cell.height));
  }
  return { cols: Math.max(cols, 0), rows: Math.max(rows, 0) };
}

const share = (have: number, want: number) => Math.min(1, have / want);

/**
 * The shape for a grid of the given size. First the share of every pane's
 * grid its box can show (below 30×4 the grid is held at the floor and part of
 * it needs scrolling), then how close the smallest pane comes to 40×8, then
 * the most columns. A vertical layout stays one column.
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
  if (!known) {
    return direction === "vertical"
      ? { columns: [range(0, n)], size: null, minWidth: PANE_MIN_SIZE, minHeight: PANE_MIN_SIZE }
      : { columns: range(0, n).map((i) => [i]), size: null, minWidth: PANE_MIN_SIZE, minHeight: PANE_MIN_SIZE };
  }
  const counts = direction === "vertical" ? [1] : range(1, n + 1).reverse();
  let best = null as { columns: number[][]; score: number[] } | null;
  for (const count of counts) {
    const columns = count === n ? range(0, n).map((i) => [i]) : balancedColumns(weights, count);
    const { cols, rows } = smallestCells(columns, weights, size, cell);
    const score = [share(cols, MIN_COLS) * share(rows, MIN_ROWS), share(cols, COMFORT_COLS) * share(rows, COMFORT_ROWS)];
    // Counts run from the most columns down: only a better score takes over.
    if (!best || score[0] > best.score[0] + 1e-9 || (Math.abs(score[0] - best.score[0]) <= 1e-9 && score[1] > best.score[1] + 1e-9)) {
      best = { columns, score };
    }
  }
  const columns = best!.columns;
  const tallest = Math.max(...columns.map((c) => c.length));
  return {
    columns,
    size,
    // The 180 px minimum gives way only where the grid cannot hold every pane at it.
    minWidth: Math.max(1, Math.min(PANE_MIN_SIZE, Math.floor(size.width / columns.length))),
    minHeight: Math.max(1, Math.min(PANE_MIN_SIZE, Math.floor(size.height / tallest))),
  };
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
