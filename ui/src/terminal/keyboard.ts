import { shownName } from "../lib/text";

/**
 * The way out of a terminal by keyboard.
 *
 * A terminal takes Tab, Shift+Tab, Escape and the function keys for the
 * program running in it, so none of them can move the focus on. Ctrl+Tab and
 * Ctrl+Shift+Tab send the terminal nothing that Tab and Shift+Tab do not send
 * already, which makes them free to leave it: Ctrl+Tab moves the focus to the
 * next pane and, from the last one, to the first control after the
 * terminals; Ctrl+Shift+Tab goes the other way.
 */

export type PaneMove = "next" | "previous";

/** Shown in the pane's header while it has the focus. */
export const PANE_KEYS_HINT = "Ctrl+Tab: next pane";

/** The accessible name of a pane's terminal input, telling the way out. */
export function paneInputLabel(title: string): string {
  const name = shownName(title.trim()) || "Terminal";
  return `${name} terminal. Ctrl+Tab moves to the next pane, Ctrl+Shift+Tab to the previous one.`;
}

const TAB_KEY_CODE = 9;

export function paneMoveOf(
  event: Pick<KeyboardEvent, "key" | "keyCode" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">,
): PaneMove | null {
  // With Shift held the X server reports the Tab key as "left tab", which WebKitGTK names
  // "Unidentified"; its key code is still the Tab key's.
  const tab = event.key === "Tab" || event.keyCode === TAB_KEY_CODE;
  if (!tab || !event.ctrlKey || event.altKey || event.metaKey) return null;
  return event.shiftKey ? "previous" : "next";
}

const FOCUSABLE = [
  "a[href]",
  "area[href]",
  "button",
  "input:not([type=hidden])",
  "select",
  "textarea",
  "iframe",
  "summary",
  "[tabindex]",
  '[contenteditable]:not([contenteditable="false"])',
].join(",");

/** Whether Tab can reach `el`: enabled, in the tab order and shown. */
export function isTabbable(el: HTMLElement): boolean {
  if (el.tabIndex < 0 || el.matches(":disabled")) return false;
  if (el.closest("[hidden], [inert]")) return false;
  // Hidden by style (a collapsed panel, a page not shown); the page's engine knows, a test DOM may not.
  if (typeof el.checkVisibility === "function" && !el.checkVisibility({ visibilityProperty: true })) return false;
  return true;
}

/**
 * Where `move` takes the focus from inside `pane`: the first control after
 * the pane (the next pane's terminal, or what follows the terminals), or the
 * last one before it; past either end of the page it wraps around, as Tab
 * does. Controls are taken in page order.
 */
export function focusTargetFrom(pane: HTMLElement, move: PaneMove): HTMLElement | null {
  const outside = [...pane.ownerDocument.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (el) => !pane.contains(el) && !el.contains(pane) && isTabbable(el),
  );
  if (move === "next") {
    return outside.find((el) => pane.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) ?? outside[0] ?? null;
  }
  const before = outside.filter((el) => pane.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING);
  return before.at(-1) ?? outside.at(-1) ?? null;
}

/**
 * Gives a pane its way out: the move keys are taken above the terminal's
 * input, before the emulator can send them to the session, and the inputs
 * inside get the accessible name `label`. Answers the undo.
 */
export function wirePaneKeyboard(pane: HTMLElement, label: string): () => void {
  for (const input of pane.querySelectorAll("textarea")) input.setAttribute("aria-label", label);
  const onKeyDown = (event: KeyboardEvent) => {
    const move = paneMoveOf(event);
    if (!move) return;
    event.preventDefault();
    event.stopPropagation();
    focusTargetFrom(pane, move)?.focus();
  };
  pane.addEventListener("keydown", onKeyDown, true);
  return () => pane.removeEventListener("keydown", onKeyDown, true);
}
