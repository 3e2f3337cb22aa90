import { useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import { useLibraries } from "../shell/libraries";
import type { PaneDefinition, WorkspaceDefinition } from "../types/records";
import { gridShape, splitSizes, stackedMinHeight, type CellSize, type GridShape } from "./gridShape";
import { MainAgentPane, useMainAgentGated } from "./MainAgentPane";
import { paneTerminalOptions } from "./paneTerminal";
import { XTermPane } from "./XTermPane";
import { shownName } from "../lib/text";
import "./terminal.css";

const raiseResize = () => window.dispatchEvent(new Event("resize"));

const FALLBACK_CELL: CellSize = { width: 8, height: 15 };
let measureContext: CanvasRenderingContext2D | null | undefined;

/** One emulator cell in the panes' font, rounded up as the emulator rounds it. */
function measureCell(): CellSize {
  try {
    measureContext ??= document.createElement("canvas").getContext("2d");
    if (!measureContext) return FALLBACK_CELL;
    measureContext.font = `${paneTerminalOptions.fontSize}px ${paneTerminalOptions.fontFamily}`;
    const m = measureContext.measureText("W");
    const height = m.fontBoundingBoxAscent + m.fontBoundingBoxDescent;
    return {
      width: m.width > 0 ? Math.ceil(m.width) : FALLBACK_CELL.width,
      height: Number.isFinite(height) && height > 0 ? Math.ceil(height) : FALLBACK_CELL.height,
    };
  } catch {
    return FALLBACK_CELL;
  }
}

const sameShape = (a: GridShape, b: GridShape) =>
  a.roomy === b.roomy &&
  a.minWidth === b.minWidth &&
  a.minHeight === b.minHeight &&
  a.holds === b.holds &&
  JSON.stringify(a.columns) === JSON.stringify(b.columns);

/**
 * What the deck asks of the grid before it gives it a size: how the panes would
 * fit in it. 0: some pane's grid would not show whole; 1: every grid whole;
 * 2: and every pane keeps 10 rows (ROOMY_ROWS).
 */
export interface GridRoom {
  fits(size: { width: number; height: number }): 0 | 1 | 2;
}

function PaneFor({ pane, workspace }: { pane: PaneDefinition; workspace: WorkspaceDefinition }) {
  return pane.role === "mainAgent" ? (
    <MainAgentPane pane={pane} workspace={workspace} />
  ) : (
    <XTermPane pane={pane} workspace={workspace} />
  );
}

/**
 * Where a pane's element sits in the current split. The panes are drawn into
 * elements of their own that move from slot to slot, so that a new shape of
 * the grid, which builds new splits, keeps every session running.
 */
function PaneSlot({ host }: { host: HTMLElement }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const slot = ref.current;
    if (!slot) return;
    slot.appendChild(host);
    return () => {
      if (host.parentNode === slot) slot.removeChild(host);
    };
  }, [host]);
  return <div className="pane-grid__slot" ref={ref} />;
}

/**
 * The panes of a workspace in resizable splits; every pane refits when the grid
 * changes size. A Main Agent pane that shows only its sign-in text sits in a
 * strip above the splits, as tall as its text, and the other panes share the
 * rest; it joins the splits again once its agent can start.
 */
export function PaneGrid({ workspace, onRoom }: { workspace: WorkspaceDefinition; onRoom?: (room: GridRoom) => void }) {
  const { SplitView, SplitPane } = useLibraries();
  const splitsRef = useRef<HTMLDivElement>(null);
  const stripRef = useRef<HTMLDivElement>(null);
  const hosts = useRef(new Map<string, HTMLDivElement>());
  const panes = workspace.layout.panes;
  const direction = workspace.layout.direction === "vertical" ? "vertical" : "horizontal";
  const mainGated = useMainAgentGated(workspace);
  const gated = mainGated ? panes.flatMap((p, i) => (p.role === "mainAgent" ? [i] : [])) : [];
  const stripped = gated.length > 0 && gated.length < panes.length;
  // The panes in the splits, by their index in the layout.
  const split = stripped ? panes.flatMap((_, i) => (gated.includes(i) ? [] : [i])) : panes.map((_, i) => i);
  const splitKey = split.join(",");
  const sharesKey = split.map((i) => panes[i].sizeWeight).join(",");
  // Unknown until the grid is measured, before it is first drawn: the splits are built once, in their shape.
  const [shape, setShape] = useState<GridShape | null>(null);
  const [stripHeight, setStripHeight] = useState(0);

  const hostFor = (id: string) => {
    let host = hosts.current.get(id);
    if (!host) {
      host = document.createElement("div");
      host.className = "pane-grid__host";
      hosts.current.set(id, host);
    }
    return host;
  };

  useLayoutEffect(() => {
    const splits = splitsRef.current;
    if (!splits) return;
    const shares = sharesKey.split(",").map(Number);
    const reshape = () => {
      const size = { width: splits.clientWidth, height: splits.clientHeight };
      const known = size.width > 0 && size.height > 0;
      const strip = stripRef.current;
      // The tallest the strip has been: its text wraps at some widths and not at others, and the
      // deck's folds, which change the width, must not turn on what they change.
      if (known) setStripHeight((old) => (strip ? Math.max(old, strip.offsetHeight + gapOf(splits.parentElement)) : 0));
      setShape((old) => {
        // A hidden grid (the tools take the whole stage) keeps the shape it had.
        if (!known && old) return old;
        const next = gridShape(direction, shares, known ? size : null, known ? measureCell() : FALLBACK_CELL);
        return old && sameShape(old, next) ? old : next;
      });
    };
    reshape();
    if (typeof ResizeObserver === "undefined") return;
    // The boxes as the panes last fitted to them. A layout pass that ends where it began (a line of
    // text elsewhere on the page redrawn at its old width) tells no pane to fit: each fit costs
    // timers and frames in every pane.
    const boxes = () => {
      const strip = stripRef.current;
      return [splits.clientWidth, splits.clientHeight, strip?.offsetWidth ?? 0, strip?.offsetHeight ?? 0].join(" ");
    };
    let fitted = boxes();
    let frame: number | null = null;
    const observer = new ResizeObserver(() => {
      reshape();
      if (frame !== null) return;
      frame = requestAnimationFrame(() => {
        frame = null;
        const now = boxes();
        if (now === fitted) return;
        fitted = now;
        raiseResize();
      });
    });
    observer.observe(splits);
    if (stripRef.current) observer.observe(stripRef.current);
    return () => {
      observer.disconnect();
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [direction, sharesKey, splitKey, stripped]);

  // The deck asks before it gives the grid a size (it folds its side columns for panes that would not show
  // whole), before the first paint, so that the panes are drawn once at the size they keep.
  useLayoutEffect(() => {
    if (!onRoom) return;
    const shares = sharesKey.split(",").map(Number);
    const taken = stripped ? stripHeight : 0;
    onRoom({
      fits: (size) => {
        // No room at all (the tools below taking the whole height) holds no pane.
        if (size.width <= 0 || size.height - taken <= 0) return 0;
        const shape = gridShape(direction, shares, { width: size.width, height: Math.max(0, size.height - taken) }, measureCell());
        return shape.roomy ? 2 : shape.holds ? 1 : 0;
      },
    });
  }, [onRoom, direction, sharesKey, stripped, stripHeight]);

  useEffect(() => {
    const timers = [setTimeout(raiseResize, 50), setTimeout(raiseResize, 300)];
    return () => timers.forEach(clearTimeout);
  }, [workspace.id, workspace.rootPath, panes.length]);

  useEffect(() => {
    const ids = new Set(panes.map((p) => p.id));
    for (const id of [...hosts.current.keys()]) if (!ids.has(id)) hosts.current.delete(id);
  });

  const percent = (weight: number) => `${Math.round(weight * 100)}%`;
  // The sizes the splits start at, from the measured grid: drawn once, in place, rather than
  // laid out again a frame later, which would restart every pane's settle wait.
  const startSizes = (along: "width" | "height", weights: number[], min: number) =>
    shape?.size ? { defaultSizes: splitSizes(shape.size[along], weights, min) } : {};
  // A shape counts the panes of the splits; these are their indexes in the layout.
  const shaped = shape && shape.columns.flat().length === split.length ? shape.columns.map((c) => c.map((k) => split[k])) : null;
  const weightOf = (column: number[]) => column.reduce((total, i) => total + panes[i].sizeWeight, 0);
  const slot = (i: number) => <PaneSlot key={panes[i].id} host={hostFor(panes[i].id)} />;
  const minHeight = shape ? stackedMinHeight(shape, measureCell()) : 0;
  // The dividers' names: the panes (or columns of panes) on either side, by title.
  const titleOf = (i: number) => shownName(panes[i].title);
  const labelsOf = (indexes: number[][]) => indexes.map((column) => column.map(titleOf).join(" / "));

  let body: ReactNode = null;
  if (!shape || !shaped) {
    // Measured before the first paint.
  } else if (split.length === 1) {
    body = slot(split[0]);
  } else if (shaped.length === 1 || shaped.length === split.length) {
    // One split: the panes side by side, or all stacked.
    const stacked = shaped.length === 1;
    const ordered = shaped.flat();
    body = (
      <SplitView
        key={`${stacked ? "stacked" : "side-by-side"}:${splitKey}`}
        vertical={stacked}
        labels={labelsOf(ordered.map((i) => [i]))}
        {...startSizes(stacked ? "height" : "width", ordered.map((i) => panes[i].sizeWeight), stacked ? minHeight : shape.minWidth)}
      >
        {ordered.map((i) => (
          <SplitPane key={panes[i].id} preferredSize={percent(panes[i].sizeWeight)} minSize={stacked ? minHeight : shape.minWidth}>
            {slot(i)}
          </SplitPane>
        ))}
      </SplitView>
    );
  } else {
    // Columns side by side, the panes of a column stacked in it.
    body = (
      <SplitView
        key={shaped.map((c) => c.join("+")).join("|")}
        labels={labelsOf(shaped)}
        {...startSizes("width", shaped.map(weightOf), shape.minWidth)}
      >
        {shaped.map((column) => (
          <SplitPane key={panes[column[0]].id} preferredSize={percent(weightOf(column))} minSize={shape.minWidth}>
            {column.length === 1 ? (
              slot(column[0])
            ) : (
              <SplitView
                vertical
                labels={labelsOf(column.map((i) => [i]))}
                {...startSizes("height", column.map((i) => panes[i].sizeWeight), minHeight)}
              >
                {column.map((i) => (
                  <SplitPane
                    key={panes[i].id}
                    preferredSize={percent(panes[i].sizeWeight / (weightOf(column) || 1))}
                    minSize={minHeight}
                  >
                    {slot(i)}
                  </SplitPane>
                ))}
              </SplitView>
            )}
          </SplitPane>
        ))}
      </SplitView>
    );
  }

  return (
    <div className="pane-grid" data-columns={shaped?.length} data-gated={stripped ? "strip" : undefined}>
      {panes.map((pane) => createPortal(<PaneFor pane={pane} workspace={workspace} />, hostFor(pane.id), pane.id))}
      {stripped ? (
        <div className="pane-grid__gates" ref={stripRef}>
          {gated.map(slot)}
        </div>
      ) : null}
      <div className="pane-grid__splits" ref={splitsRef}>
        {body}
      </div>
    </div>
  );
}

/** The row gap of a flex container, in pixels. */
function gapOf(el: Element | null): number {
  if (!el) return 0;
  const gap = parseFloat(getComputedStyle(el).rowGap);
  return Number.isFinite(gap) ? gap : 0;
}
