// The deck's own rows above and below the panes (header, sign-in notice, status bar, comfort
// prompt, footer) take at most a quarter of the window's height: every row they take is a row no
// pane has. Where they would take more they give way in steps, each kept only while it is needed:
// 1. the header on one line, the comfort prompt on one line with the footer beside it;
// 2. the sign-in notice folded to one line (the window's fold, not the user's: not remembered);
// 3. the status bar folded behind that one-line notice, which says what it would.
// The steps are taken before the page is painted, and given up again when the window grows.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";

export const PAGE_ROWS_SHARE = 0.25;
export const PAGE_ROW_STEPS = 3;

/** The height of a column's children other than the one given, with the column's gaps and padding. */
export function rowsBeside(column: HTMLElement, except: HTMLElement): number {
  const style = getComputedStyle(column);
  const gap = parseFloat(style.rowGap) || 0;
  const padding = (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0);
  const elements = (parent: Element) => [...parent.children].filter((c): c is HTMLElement => c instanceof HTMLElement);
  // A wrapper laid out as its children (display: contents) has no box of its own: its children count.
  const boxes = elements(column)
    .flatMap((c) => (getComputedStyle(c).display === "contents" ? elements(c) : [c]))
    .filter((c) => c.offsetParent !== null);
  const others = boxes.filter((c) => c !== except);
  return others.reduce((total, c) => total + c.offsetHeight, 0) + gap * Math.max(0, boxes.length - 1) + padding;
}

/** The step the page's rows are at: 0 (as they come) up to PAGE_ROW_STEPS. `renew` starts again from 0 when it changes. */
export function usePageRowSteps(
  column: RefObject<HTMLElement | null>,
  stage: RefObject<HTMLElement | null>,
  renew: string,
): number {
  const [step, setStep] = useState(0);
  const [, setTick] = useState(0);
  const renewed = useRef(renew);
  const stepNow = useRef(step);
  stepNow.current = step;

  const over = useCallback(() => {
    const main = column.current;
    const except = stage.current;
    if (!main || !except || main.clientHeight === 0) return false;
    return rowsBeside(main, except) > window.innerHeight * PAGE_ROWS_SHARE;
  }, [column, stage]);

  // After every drawing: one step further while the rows take more than their share.
  useLayoutEffect(() => {
    if (renewed.current !== renew) {
      renewed.current = renew;
      if (step !== 0) {
        setStep(0);
        return;
      }
    }
    if (step < PAGE_ROW_STEPS && over()) setStep(step + 1);
  });

  // A page shown, or rows that change size without a drawing of the deck (a notice's own text):
  // the same check, drawn again at once so that the panes measure their boxes once.
  useEffect(() => {
    const main = column.current;
    if (!main || typeof ResizeObserver === "undefined") return undefined;
    const observer = new ResizeObserver(() => {
      if (stepNow.current < PAGE_ROW_STEPS && over()) flushSync(() => setStep(stepNow.current + 1));
    });
    observer.observe(main);
    for (const row of main.querySelectorAll(":scope > *, :scope > .workspace-bottom > *")) observer.observe(row);
    return () => observer.disconnect();
  }, [column, over, renew]);

  useEffect(() => {
    let width = window.innerWidth;
    let height = window.innerHeight;
    const resized = () => {
      if (window.innerWidth === width && window.innerHeight === height) return;
      const grew = window.innerWidth > width || window.innerHeight > height;
      width = window.innerWidth;
      height = window.innerHeight;
      // Drawn again at once, from the first step where the window grew, so that the steps are
      // settled before the panes measure their boxes.
      flushSync(() => {
        if (grew) setStep(0);
        setTick((t) => t + 1);
      });
    };
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);

  return step;
}

/** The shell's classes for a step: each step keeps those before it. */
export const pageRowClasses = (step: number) =>
  Array.from({ length: step }, (_, i) => `workspace-shell--rows-${i + 1}`);
