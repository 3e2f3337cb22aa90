import { describe, expect, it } from "vitest";
import { balancedColumns, gridShape, paneCells, splitSizes, stackedMinHeight } from "./gridShape";

const cell = { width: 8, height: 15 };
const fullStack = [0.5, 0.25, 0.25];

describe("grid shape", () => {
  it.each([
    // Not measured yet (or hidden): the layout as stored, at the 180 px minimum.
    { name: "an unmeasured grid", shares: fullStack, size: null, columns: [[0], [1], [2]], min: [180, 180], holds: true },
    { name: "an unmeasured vertical layout", shares: fullStack, size: null, direction: "vertical" as const, columns: [[0, 1, 2]], min: [180, 180], holds: true },
    // 1400×900 with the sidebar and the tools open: stacked, the quarter panes would get 5 rows; beside the agent, 34×15.
    // The split minimum is the floor's box (30×4 cells and the pane's chrome), low enough for the dividers to move.
    { name: "Full Stack at 1400 px", shares: fullStack, size: { width: 593, height: 515 }, columns: [[0], [1, 2]], min: [264, 101], holds: true },
    // The sidebar folded: the same two columns, wider (47 columns), rather than three columns of 32.
    { name: "Full Stack, sidebar folded", shares: fullStack, size: { width: 809, height: 515 }, columns: [[0], [1, 2]], min: [264, 101], holds: true },
    // Too narrow for two columns of 30: stacked, 4 rows each at the least.
    { name: "Full Stack in a narrow grid", shares: fullStack, size: { width: 400, height: 515 }, columns: [[0, 1, 2]], min: [264, 101], holds: true },
    // Two shells stacked keep 12 rows each: wider lines (71) rather than two columns of 34.
    { name: "two shells at 1400 px", shares: [0.25, 0.25], size: { width: 593, height: 455 }, columns: [[0, 1]], min: [264, 101], holds: true },
    // Once two columns keep a 72-column line, the shells get their rows back.
    { name: "Full Stack on a wide screen", shares: fullStack, size: { width: 1606, height: 560 }, columns: [[0], [1, 2]], min: [264, 101], holds: true },
    // 960×700 with the tools folded: three stacked would be 3 rows each, below the floor; two columns hold 30×6.
    { name: "Full Stack at 960 px", shares: fullStack, size: { width: 534, height: 290 }, columns: [[0], [1, 2]], min: [264, 101], holds: true },
    // Nothing holds 30×4: the most of every grid in view, and the grid says it does not fit.
    { name: "Full Stack in a small corner", shares: fullStack, size: { width: 278, height: 294 }, columns: [[0, 1, 2]], min: [264, 98], holds: false },
    { name: "Agent + Dev at 1400 px", shares: [0.62, 0.38], size: { width: 593, height: 515 }, columns: [[0, 1]], min: [264, 101], holds: true },
    { name: "two shells with room", shares: [0.25, 0.25], size: { width: 1250, height: 470 }, columns: [[0], [1]], min: [264, 101], holds: true },
    { name: "two shells just short of two lines", shares: [0.25, 0.25], size: { width: 1180, height: 470 }, columns: [[0, 1]], min: [264, 101], holds: true },
    { name: "one pane too narrow for the floor", shares: [1], size: { width: 250, height: 470 }, columns: [[0]], min: [250, 101], holds: false },
    { name: "a vertical layout with room", shares: [0.5, 0.5], size: { width: 1600, height: 515 }, direction: "vertical" as const, columns: [[0, 1]], min: [264, 101], holds: true },
  ])("$name", ({ shares, size, direction, columns, min, holds }) => {
    const shape = gridShape(direction ?? "horizontal", shares, size, cell);
    expect(shape.columns).toEqual(columns);
    expect([shape.minWidth, shape.minHeight]).toEqual(min);
    expect(shape.holds).toBe(holds);
  });

  it.each([
    { name: "10 rows each", size: { width: 593, height: 515 }, roomy: true },
    // Three stacked: 4 rows each at the least.
    { name: "a short grid", size: { width: 400, height: 320 }, roomy: false },
  ])("tells whether every pane keeps 10 rows: $name", ({ size, roomy }) => {
    expect(gridShape("horizontal", fullStack, size, cell).roomy).toBe(roomy);
  });

  // The grid at 1400×900 with the sidebar open and folded, signed out (a strip above) and signed in.
  it.each([
    { name: "Full Stack, signed in", shares: fullStack, height: 515 },
    { name: "Full Stack's shells", shares: [0.25, 0.25], height: 455 },
    { name: "Agent + Dev, signed in", shares: [0.62, 0.38], height: 515 },
    { name: "Deep Analysis, signed in", shares: [0.7, 0.3], height: 515 },
  ])("folding the sidebar widens every pane: $name", ({ shares, height }) => {
    const cols = (width: number) => {
      const size = { width, height };
      return paneCells(gridShape("horizontal", shares, size, cell).columns, shares, size, cell).map((c) => c.cols);
    };
    const [open, folded] = [cols(593), cols(809)];
    folded.forEach((c, i) => expect(c, `${open} → ${folded}`).toBeGreaterThan(open[i]));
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

describe("stackedMinHeight", () => {
  // 10 rows of 15 px and the pane's frame: 182 px.
  it.each([
    { name: "two stacked with room for 10 rows each", size: { width: 532, height: 367 }, shares: [0.5, 0.5], min: 182 },
    { name: "two stacked a pixel short of it: the floor, dividers free", size: { width: 532, height: 363 }, shares: [0.5, 0.5], min: 101 },
    { name: "three stacked in 515 px", size: { width: 400, height: 515 }, shares: fullStack, min: 101 },
  ])("$name", ({ size, shares, min }) => {
    const shape = gridShape("vertical", shares, size, cell);
    expect(stackedMinHeight(shape, cell)).toBe(min);
  });
});
