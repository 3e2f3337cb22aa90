// Where the deck's side columns go when the window is narrow: the panes come
// first. Where the width cannot hold every pane's whole grid with the sidebar
// and the tools open, the deck folds them (the tools first) for as long as the
// window stays that size. That fold is the window's, not the user's: it is not
// remembered, and it opens again by itself once the room is back.
import { useCallback, useEffect, useLayoutEffect, useState, type RefObject } from "react";
import type { GridRoom } from "../terminal/PaneGrid";
import { useWindowFlag } from "./windowMemory";

/** The deck's column sizes, as its style sheet gives them for this window (custom properties of `.workspace-shell`). */
export interface DeckMetrics {
  sidebarOpen: number;
  sidebarFolded: number;
  gap: number;
  /** Beside the panes: a share of the row, at least a minimum; below them (narrow windows): at most a share of the height. */
  toolsBeside: boolean;
  toolsShare: number;
  toolsMin: number;
  toolsBelow: number;
  toolsFolded: number;
}

export interface DeckFolds {
  sidebar: boolean;
  tools: boolean;
}

interface Size {
  width: number;
  height: number;
}

const px = (style: CSSStyleDeclaration, name: string, fallback: number) => {
  const value = parseFloat(style.getPropertyValue(name));
  return Number.isFinite(value) ? value : fallback;
};
const fraction = (style: CSSStyleDeclaration, name: string, fallback: number) => px(style, name, fallback * 100) / 100;

export function readDeckMetrics(shell: HTMLElement): DeckMetrics {
  const style = getComputedStyle(shell);
  return {
    sidebarOpen: px(style, "--deck-sidebar", 280),
    sidebarFolded: px(style, "--deck-sidebar-folded", 36),
    gap: px(style, "--deck-gap", 8),
    toolsBeside: px(style, "--deck-tools-beside", 1) !== 0,
    toolsShare: fraction(style, "--deck-tools-share", 0.32),
    toolsMin: px(style, "--deck-tools-min", 280),
    toolsBelow: fraction(style, "--deck-tools-below", 0.4),
    toolsFolded: px(style, "--deck-tools-folded", 24),
  };
}

/**
 * The pane grid's size with the side columns folded as given, from the stage
 * row's size and the sidebar's width as they are now.
 */
export function gridSizeFor(m: DeckMetrics, row: Size, sidebarNow: number, folds: DeckFolds, toolsShown: boolean): Size {
  const width = row.width + sidebarNow - (folds.sidebar ? m.sidebarFolded : m.sidebarOpen);
  if (!toolsShown) return { width, height: row.height };
  if (folds.tools) return { width: width - m.toolsFolded - m.gap, height: row.height };
  if (m.toolsBeside) return { width: width - Math.max(m.toolsMin, m.toolsShare * width) - m.gap, height: row.height };
  return { width, height: row.height - m.toolsBelow * row.height - m.gap };
}

/**
 * What the window folds by itself: nothing while the panes fit with the
 * columns as the user left them, each keeping 8 rows; else the tools; else the
 * sidebar as well. Where no fold gives every pane 8 rows, the least folding
 * that shows every grid whole; where none does, both. A column the user folded
 * stays folded, one the user opened against the fold stays open.
 */
export function autoFolds(
  m: DeckMetrics,
  row: Size,
  sidebarNow: number,
  user: DeckFolds,
  opened: DeckFolds,
  toolsShown: boolean,
  room: GridRoom,
): DeckFolds {
  const keep = (f: DeckFolds): DeckFolds => ({ sidebar: f.sidebar && !opened.sidebar, tools: f.tools && !opened.tools });
  const steps = [user, { ...user, tools: toolsShown || user.tools }, { sidebar: true, tools: toolsShown || user.tools }].map(keep);
  const levels = steps.map((f) => room.fits(gridSizeFor(m, row, sidebarNow, f, toolsShown)));
  const first = (level: number) => levels.findIndex((l) => l >= level);
  const chosen = steps[first(2) >= 0 ? first(2) : first(1) >= 0 ? first(1) : steps.length - 1];
  return { sidebar: chosen.sidebar && !user.sidebar, tools: chosen.tools && !user.tools };
}

const NONE: DeckFolds = { sidebar: false, tools: false };
const sameFolds = (a: DeckFolds, b: DeckFolds) => a.sidebar === b.sidebar && a.tools === b.tools;

export interface DeckFoldState {
  sidebarFolded: boolean;
  toolsFolded: boolean;
  toggleSidebar(): void;
  toggleTools(): void;
  /** What the window folded by itself, for the page's markers. */
  auto: DeckFolds;
}

/**
 * The deck's folds: the user's (kept by the window across reloads) and the
 * window's own. Opening a column the window folded opens it for this page, as
 * the user asked, without recording anything.
 */
export function useDeckFolds(
  keys: { sidebar: string; tools: string },
  refs: { shell: RefObject<HTMLElement | null>; row: RefObject<HTMLElement | null> },
  room: GridRoom | null,
  toolsShown: boolean,
): DeckFoldState {
  const [userSidebar, , setUserSidebar] = useWindowFlag(keys.sidebar);
  const [userTools, , setUserTools] = useWindowFlag(keys.tools);
  const [opened, setOpened] = useState<DeckFolds>(NONE);
  // What the window needs folded, and what it folds after the columns the user opened against it.
  const [need, setNeed] = useState<DeckFolds>(NONE);
  const [auto, setAuto] = useState<DeckFolds>(NONE);

  const measure = useCallback(() => {
    const shell = refs.shell.current;
    const row = refs.row.current;
    const keep = (next: DeckFolds) => (old: DeckFolds) => (sameFolds(old, next) ? old : next);
    if (!room || !shell || !row) {
      setNeed(keep(NONE));
      setAuto(keep(NONE));
      return;
    }
    // The row keeps its size while the tools take the whole stage over a hidden grid: the folds are
    // worked out as for the grid shown (a window too short for the tools below folds them, which
    // shows the grid again).
    if (row.clientWidth === 0) return;
    const sidebar = shell.querySelector<HTMLElement>(".workspace-sidebar");
    const fold = (open: DeckFolds) =>
      autoFolds(
        readDeckMetrics(shell),
        { width: row.clientWidth, height: row.clientHeight },
        sidebar?.offsetWidth ?? 0,
        { sidebar: userSidebar, tools: userTools },
        open,
        toolsShown,
        room,
      );
    setNeed(keep(fold(NONE)));
    setAuto(keep(fold(opened)));
  }, [refs.shell, refs.row, room, userSidebar, userTools, opened, toolsShown]);

  useLayoutEffect(() => {
    measure();
    const shell = refs.shell.current;
    const row = refs.row.current;
    if (typeof ResizeObserver === "undefined" || !shell) return;
    const observer = new ResizeObserver(() => measure());
    observer.observe(shell);
    if (row) observer.observe(row);
    window.addEventListener("resize", measure);
    return () => {
      observer.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [measure, refs.shell, refs.row]);

  // Once the window has room again, a column opened against its fold is simply open.
  useEffect(() => {
    setOpened((old) => {
      const next = { sidebar: old.sidebar && need.sidebar, tools: old.tools && need.tools };
      return sameFolds(old, next) ? old : next;
    });
  }, [need]);

  const toggle = (which: keyof DeckFolds, user: boolean, setUser: (v: boolean) => void) => () => {
    const folded = user || auto[which];
    if (folded) {
      if (user) setUser(false);
      if (need[which]) setOpened((o) => ({ ...o, [which]: true }));
    } else {
      setUser(true);
      setOpened((o) => ({ ...o, [which]: false }));
    }
  };

  return {
    sidebarFolded: userSidebar || auto.sidebar,
    toolsFolded: userTools || auto.tools,
    toggleSidebar: toggle("sidebar", userSidebar, setUserSidebar),
    toggleTools: toggle("tools", userTools, setUserTools),
    auto,
  };
}

/**
 * A window narrow enough to put the tools below the panes and too short to give them rows there:
 * there the tools, when open, take the stage over the panes instead. The style sheet's matching
 * rule gives the tools below the whole height, so that the window folds them by itself.
 */
export const TOOLS_OVER_QUERY = "(max-width: 1200px) and (max-height: 760px)";

export function useToolsOverPanes(): boolean {
  const query = () =>
    typeof window !== "undefined" && typeof window.matchMedia === "function" ? window.matchMedia(TOOLS_OVER_QUERY) : null;
  const [over, setOver] = useState(() => query()?.matches ?? false);
  useEffect(() => {
    const list = query();
    if (!list) return undefined;
    const changed = () => setOver(list.matches);
    changed();
    list.addEventListener("change", changed);
    return () => list.removeEventListener("change", changed);
  }, []);
  return over;
}
