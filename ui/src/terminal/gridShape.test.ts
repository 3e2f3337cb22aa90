import { describe, expect, it } from "vitest";
import { balancedColumns, gridShape, splitSizes } from "./gridShape";

const cell = { width: 8, height: 15 };
const fullStack = [0.5, 0.25, 0.25];

describe("grid shape", () => {
  it.each([
    // Not measured yet (or hidden): the layout as stored, at the 180 px minimum.
    { name: "an unmeasured grid", shares: fullStack, size: null, columns: [[0], [1], [2]], min: [180, 180] },
    { name: "an unmeasured vertical layout", shares: fullStack, size: null, direction: "vertical" as const, columns: [[0, 1, 2]], min: [180, 180] },
    // 1400×900 with the sidebar and the tools open: side by side the quarter panes would get 15 columns.
    { name: "Full Stack at 1400 px", shares: fullStack, size: { width: 593, height: 515 }, columns: [[0, 1, 2]], min: [180, 171] },
    // The sidebar folded: two columns of 47, the agent beside the dev server over the shell.
    { name: "Full Stack, sidebar folded", shares: fullStack, size: { width: 809, height: 515 }, columns: [[0], [1, 2]], min: [180, 180] },
    { name: "Full Stack on a wide screen", shares: fullStack, size: { width: 1606, height: 560 }, columns: [[0], [1], [2]], min: [180, 180] },
    // 960×700 with the tools folded: 30 columns by 6 rows beat 63 by 3.
    { name: "Full Stack at 960 px", shares: fullStack, size: { width: 534, height: 290 }, columns: [[0], [1, 2]], min: [180, 145] },
    // Nothing holds 30×4: the most of every grid in view (3 of 4 rows rather than 14 of 30 columns).
    { name: "Full Stack in a small corner", shares: fullStack, size: { width: 278, height: 294 }, columns: [[0, 1, 2]], min: [180, 98] },
    { name: "Agent + Dev at 1400 px", shares: [0.62, 0.38], size: { width: 593, height: 515 }, columns: [[0, 1]], min: [180, 180] },
    { name: "Agent + Dev with room", shares: [0.62, 0.38], size: { width: 1100, height: 515 }, columns: [[0], [1]], min: [180, 180] },
    { name: "a vertical layout with room", shares: [0.5, 0.5], size: { width: 1600, height: 515 }, direction: "vertical" as const, columns: [[0, 1]], min: [180, 180] },
  ])("$name", ({ shares, size, direction, columns, min }) => {
    const shape = gridShape(direction ?? "horizontal", shares, size, cell);
    expect(shape.columns).toEqual(columns);
    expect([shape.minWidth, shape.minHeight]).toEqual(min);
  });

  it.each([
    { shares: fullStack, count: 2, columns: [[0], [1, 2]] },
    { shares: [0.25, 0.25, 0.5], count: 2, columns: [[0, 1], [2]] },
    { shares: [1, 1, 1, 1], count: 2, columns: [[0, 1], [2, 3]] },
    { shares: [1, 1, 1, 1], count: 3, columns: [[0], [1], [2, 3]] },
  ])("groups $shares into $count balanced columns in order", ({ shares, count, columns }) => {
    expect(balancedColumns(shares, count)).toEqual(columns);
  });

  it.each([
    { total: 515, weights: fullStack, min: 171, sizes: [173, 171, 171] },
    { total: 800, weights: fullStack, min: 180, sizes: [400, 200, 200] },
    { total: 600, weights: [0.5, 0.25, 0.25], min: 180, sizes: [240, 180, 180] },
    { total: 290, weights: [0.5, 0.5], min: 145, sizes: [145, 145] },
    { total: 1001, weights: [1, 1, 1], min: 180, sizes: [335, 333, 333] },
    { total: 500, weights: [0, 0], min: 100, sizes: [250, 250] },
  ])("splits $total px by $weights, none below $min", ({ total, weights, min, sizes }) => {
    expect(splitSizes(total, weights, min)).toEqual(sizes);
  });
});
