import "allotment/dist/style.css";
import { Allotment, type AllotmentHandle, type AllotmentProps } from "allotment";
import { useCallback, useLayoutEffect, useRef, type KeyboardEvent, type ReactNode } from "react";

export interface SplitViewProps extends Omit<AllotmentProps, "children"> {
  children: ReactNode;
  /** The panes' names, in order, for the dividers' accessible names. */
  labels?: string[];
}

/** How far one arrow key moves a divider, and with Shift held. */
export const DIVIDER_STEP = 20;
export const DIVIDER_STEP_LARGE = 80;

const MOVES: Record<string, number> = { ArrowLeft: -1, ArrowUp: -1, ArrowRight: 1, ArrowDown: 1 };

/**
 * The split-pane layout of the project deck. The library's dividers answer the mouse only; here
 * each is a separator the keyboard reaches (Tab), moves (arrow keys, Shift for larger steps) and a
 * screen reader reads: its orientation, its place in percent of the split, and which panes it
 * divides.
 */
export function SplitView({ children, labels, vertical, ...props }: SplitViewProps) {
  const handle = useRef<AllotmentHandle>(null);
  const host = useRef<HTMLDivElement>(null);

  const parts = useCallback(() => {
    const root = host.current?.firstElementChild;
    if (!root) return null;
    const sashes = [...(root.querySelector(":scope > .sash-container")?.children ?? [])] as HTMLElement[];
    const views = [...(root.querySelector(":scope > .split-view-container")?.children ?? [])] as HTMLElement[];
    const sizes = views.map((v) => (vertical ? v.offsetHeight : v.offsetWidth));
    return { sashes, sizes };
  }, [vertical]);

  const decorate = useCallback(() => {
    const found = parts();
    if (!found) return;
    const total = found.sizes.reduce((a, b) => a + b, 0);
    found.sashes.forEach((sash, i) => {
      const before = found.sizes.slice(0, i + 1).reduce((a, b) => a + b, 0);
      const name = (k: number) => labels?.[k] || `pane ${k + 1}`;
      sash.setAttribute("role", "separator");
      sash.tabIndex = 0;
      // A split of stacked panes has level dividers, one of panes side by side upright ones.
      sash.setAttribute("aria-orientation", vertical ? "horizontal" : "vertical");
      sash.setAttribute("aria-label", `Divider between ${name(i)} and ${name(i + 1)}`);
      sash.setAttribute("aria-valuemin", "0");
      sash.setAttribute("aria-valuemax", "100");
      sash.setAttribute("aria-valuenow", String(total > 0 ? Math.round((before / total) * 100) : 0));
    });
  }, [parts, labels, vertical]);

  useLayoutEffect(() => {
    decorate();
  });

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const found = parts();
    const index = found ? found.sashes.indexOf(e.target as HTMLElement) : -1;
    const way = MOVES[e.key];
    // Only this split's own dividers: a nested split's keys are its own.
    if (!found || index < 0 || way === undefined) return;
    e.preventDefault();
    e.stopPropagation();
    const sizes = [...found.sizes];
    const by = way * (e.shiftKey ? DIVIDER_STEP_LARGE : DIVIDER_STEP);
    const moved = Math.max(-sizes[index], Math.min(sizes[index + 1], by));
    sizes[index] += moved;
    sizes[index + 1] -= moved;
    // The library keeps each pane within its least size.
    handle.current?.resize(sizes);
    decorate();
  };

  const onChange = props.onChange;
  return (
    <div className="deck-split" ref={host} onKeyDown={onKeyDown}>
      <Allotment
        ref={handle}
        vertical={vertical}
        {...props}
        onChange={(sizes) => {
          decorate();
          onChange?.(sizes);
        }}
      >
        {children}
      </Allotment>
    </div>
  );
}

export const SplitPane = Allotment.Pane;
