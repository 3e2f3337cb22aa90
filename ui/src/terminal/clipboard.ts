/**
 * Copying out of a terminal pane.
 *
 * Ctrl+C belongs to the program in the terminal, so the copy key of a terminal is
 * Ctrl+Shift+C. The emulator sends nothing for it, and the web view's own copy has nothing
 * to copy: the emulator's selection is drawn by the emulator, not selected in the page. So the
 * pane copies it itself, the way the page already pastes: through the clipboard event of an
 * editing command run for the key press, whose data the pane fills with the selection. Where
 * the web view refuses that command, the asynchronous clipboard takes the text.
 *
 * Pasting needs nothing here: Ctrl+Shift+V and Shift+Insert are the web view's paste keys,
 * whose paste event the emulator reads, and the middle button pastes the primary selection,
 * which the emulator keeps equal to its own selection on Linux.
 */

export interface SelectionSource {
  hasSelection(): boolean;
  getSelection(): string;
}

export interface ClipboardWriter {
  /** Runs the web view's copy command; answers whether it ran. */
  execCopy(): boolean;
  /** The asynchronous clipboard, where the page has one. */
  writeText?: (text: string) => Promise<void>;
  addCopyListener(listener: (event: ClipboardEvent) => void): () => void;
}

export function isCopyKey(event: Pick<KeyboardEvent, "type" | "key" | "code" | "ctrlKey" | "shiftKey" | "altKey" | "metaKey">): boolean {
  if (event.type !== "keydown" || !event.ctrlKey || !event.shiftKey || event.altKey || event.metaKey) return false;
  return event.code === "KeyC" || event.key === "C" || event.key === "c";
}

/** Copies the terminal's selection to the clipboard; answers whether any text was handed over. */
export function copySelection(source: SelectionSource, clipboard: ClipboardWriter): boolean {
  if (!source.hasSelection()) return false;
  const text = source.getSelection();
  if (!text) return false;
  let filled = false;
  const undo = clipboard.addCopyListener((event) => {
    if (!event.clipboardData) return;
    event.clipboardData.setData("text/plain", text);
    event.preventDefault();
    event.stopImmediatePropagation();
    filled = true;
  });
  try {
    clipboard.execCopy();
  } catch {
    // A web view without the command falls through to the asynchronous clipboard.
  } finally {
    undo();
  }
  if (filled) return true;
  if (!clipboard.writeText) return false;
  clipboard.writeText(text).catch(() => {});
  return true;
}

export const pageClipboard: ClipboardWriter = {
  execCopy: () => document.execCommand("copy"),
  writeText:
    typeof navigator !== "undefined" && navigator.clipboard ? (text) => navigator.clipboard.writeText(text) : undefined,
  addCopyListener(listener) {
    document.addEventListener("copy", listener, true);
    return () => document.removeEventListener("copy", listener, true);
  },
};

/**
 * The emulator's key filter for the copy key: Ctrl+Shift+C copies the selection and goes no
 * further (the emulator would otherwise leave it to the web view, which copies nothing); with
 * no selection it goes on as before. Every other key passes.
 */
export function copyKeyFilter(source: SelectionSource, clipboard: ClipboardWriter = pageClipboard) {
  return (event: KeyboardEvent): boolean => {
    if (!isCopyKey(event)) return true;
    if (!copySelection(source, clipboard)) return true;
    event.preventDefault();
    return false;
  };
}
