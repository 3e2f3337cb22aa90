import { describe, expect, it } from "vitest";
import { autoFolds, gridSizeFor, type DeckMetrics } from "./deckLayout";

const wide: DeckMetrics = {
  sidebarOpen: 260,
  sidebarFolded: 36,
  gap: 8,
  toolsBeside: true,
  toolsShare: 0.32,
  toolsMin: 280,
  toolsBelow: 0.4,
  toolsFolded: 24,
};
const narrow: DeckMetrics = { ...wide, sidebarOpen: 200, toolsBeside: false };
const open = { sidebar: false, tools: false };
// A grid whose panes show whole from a size, and keep 8 rows from a taller one.
const needs = (width: number, height: number, roomy = height) => ({
  fits: (s: { width: number; height: number }) => (s.width < width || s.height < height ? 0 : s.height < roomy ? 1 : 2) as 0 | 1 | 2,
});

describe("deck folds", () => {
  it.each([
    { name: "tools beside, all open", m: wide, folds: open, grid: { width: 1000 - 320 - 8, height: 500 } },
    { name: "tools beside at their minimum", m: wide, folds: open, row: { width: 700, height: 500 }, grid: { width: 700 - 280 - 8, height: 500 } },
    { name: "tools folded", m: wide, folds: { sidebar: false, tools: true }, grid: { width: 1000 - 24 - 8, height: 500 } },
    // The row as measured with the sidebar folded: opening it takes its width back.
    { name: "sidebar open, measured folded", m: wide, folds: { sidebar: false, tools: true }, sidebarNow: 36, grid: { width: 1000 - 224 - 32, height: 500 } },
    { name: "sidebar folded, measured open", m: wide, folds: { sidebar: true, tools: true }, grid: { width: 1000 + 224 - 32, height: 500 } },
    { name: "tools below the panes", m: narrow, folds: open, sidebarNow: 200, grid: { width: 1000, height: 500 - 200 - 8 } },
    { name: "no tools shown", m: wide, folds: open, shown: false, grid: { width: 1000, height: 500 } },
  ])("the grid's size: $name", ({ m, folds, row, sidebarNow, shown, grid }) => {
    expect(gridSizeFor(m, row ?? { width: 1000, height: 500 }, sidebarNow ?? m.sidebarOpen, folds, shown ?? true)).toEqual(grid);
  });

  it.each([
    { name: "room for all", room: needs(600, 300), user: open, opened: open, auto: open },
    { name: "the tools first", room: needs(900, 300), user: open, opened: open, auto: { sidebar: false, tools: true } },
    { name: "then the sidebar", room: needs(1100, 300), user: open, opened: open, auto: { sidebar: true, tools: true } },
    { name: "both when nothing fits", room: needs(5000, 300), user: open, opened: open, auto: { sidebar: true, tools: true } },
    // Every grid whole with the tools open below, 8 rows only once they fold.
    { name: "the tools for 8 rows", room: needs(600, 200, 400), user: open, opened: open, auto: { sidebar: false, tools: true }, m: { toolsBeside: false } },
    // 8 rows nowhere: the least folding that shows every grid whole.
    { name: "no fold that gives 8 rows", room: needs(600, 200, 5000), user: open, opened: open, auto: open },
    // Folded by the user: not the window's fold.
    { name: "the user's fold", room: needs(900, 300), user: { sidebar: false, tools: true }, opened: open, auto: open },
    // The user opened the sidebar against the fold: it stays open, the tools fold.
    { name: "a column opened by the user", room: needs(1100, 300), user: open, opened: { sidebar: true, tools: false }, auto: { sidebar: false, tools: true } },
  ])("folds by itself: $name", ({ room, user, opened, auto, m }) => {
    expect(autoFolds({ ...wide, ...m }, { width: 1000, height: 500 }, 260, user, opened, true, room)).toEqual(auto);
  });
});
