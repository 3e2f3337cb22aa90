/**
 * A terminal pane's own context menu: Copy (while there is a selection), Paste and Select All.
 *
 * The right button lands on the emulator's hidden text area, so the web view would offer that text
 * field's menu: Cut, Delete and Insert Unicode Control Character on output nothing can change, and
 * a Copy and Select All that see the text area, not the terminal's selection. The pane's menu acts
 * on the emulator: its selection, its paste (bracketed where the program asked for it).
 */
import { copySelection, pageClipboard, type ClipboardWriter, type SelectionSource } from "./clipboard";

export interface MenuTerminal extends SelectionSource {
  selectAll(): void;
  paste(text: string): void;
  focus(): void;
}

export interface ClipboardReader {
  readText(): Promise<string>;
}

const pageReader: ClipboardReader = {
  readText: () =>
    typeof navigator !== "undefined" && navigator.clipboard?.readText
      ? navigator.clipboard.readText()
      : Promise.reject(new Error("no clipboard")),
};

export const PANE_MENU_LABEL = "Terminal";

interface Item {
  label: string;
  enabled: boolean;
  run(): void | Promise<void>;
}

/** Opens the pane's menu on a right click (or the menu key) in `host`; answers the clean-up. */
export function wirePaneMenu(
  host: HTMLElement,
  terminal: MenuTerminal,
  clipboard: { writer?: ClipboardWriter; reader?: ClipboardReader } = {},
): () => void {
  const writer = clipboard.writer ?? pageClipboard;
  const reader = clipboard.reader ?? pageReader;
  let menu: HTMLElement | null = null;
  let offOutside: (() => void) | null = null;

  const close = (refocus: boolean) => {
    offOutside?.();
    offOutside = null;
    menu?.remove();
    menu = null;
    if (refocus) terminal.focus();
  };

  const open = (x: number, y: number) => {
    close(false);
    const items: Item[] = [
      { label: "Copy", enabled: terminal.hasSelection(), run: () => void copySelection(terminal, writer) },
      {
        label: "Paste",
        enabled: true,
        run: async () => {
          try {
            const text = await reader.readText();
            if (text) terminal.paste(text);
          } catch {
            // Nothing readable on the clipboard (or the paste was refused): nothing to paste.
          }
        },
      },
      { label: "Select All", enabled: true, run: () => terminal.selectAll() },
    ];
    const el = document.createElement("div");
    el.className = "pane-menu";
    el.setAttribute("role", "menu");
    el.setAttribute("aria-label", PANE_MENU_LABEL);
    for (const item of items) {
      const button = document.createElement("button");
      button.type = "button";
      button.className = "pane-menu__item";
      button.setAttribute("role", "menuitem");
      button.textContent = item.label;
      button.disabled = !item.enabled;
      button.setAttribute("aria-disabled", String(!item.enabled));
      button.addEventListener("click", () => {
        close(true);
        void item.run();
      });
      el.appendChild(button);
    }
    el.addEventListener("keydown", (event) => {
      const enabled = [...el.querySelectorAll<HTMLButtonElement>("button:not(:disabled)")];
      const at = enabled.indexOf(document.activeElement as HTMLButtonElement);
      if (event.key === "Escape" || event.key === "Tab") {
        event.preventDefault();
        close(true);
      } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const next = (at + (event.key === "ArrowDown" ? 1 : enabled.length - 1)) % enabled.length;
        enabled[next]?.focus();
      } else if (event.key === "Home" || event.key === "End") {
        event.preventDefault();
        enabled[event.key === "Home" ? 0 : enabled.length - 1]?.focus();
      }
    });
    document.body.appendChild(el);
    // Inside the window, at the pointer where it fits.
    const box = el.getBoundingClientRect();
    el.style.left = `${Math.max(0, Math.min(x, window.innerWidth - box.width - 2))}px`;
    el.style.top = `${Math.max(0, Math.min(y, window.innerHeight - box.height - 2))}px`;
    menu = el;
    el.querySelector<HTMLButtonElement>("button:not(:disabled)")?.focus();
    // A press anywhere else, a scroll or a change of the window's size closes it.
    const outside = (event: Event) => {
      if (menu && !menu.contains(event.target as Node)) close(false);
    };
    const gone = () => close(false);
    document.addEventListener("pointerdown", outside, true);
    window.addEventListener("resize", gone);
    window.addEventListener("blur", gone);
    offOutside = () => {
      document.removeEventListener("pointerdown", outside, true);
      window.removeEventListener("resize", gone);
      window.removeEventListener("blur", gone);
    };
  };

  const onContextMenu = (event: MouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    // The menu key gives no pointer position: the menu opens at the pane's corner.
    const keyed = event.clientX === 0 && event.clientY === 0;
    const r = host.getBoundingClientRect();
    open(keyed ? r.left + 8 : event.clientX, keyed ? r.top + 8 : event.clientY);
  };
  host.addEventListener("contextmenu", onContextMenu, true);
  return () => {
    host.removeEventListener("contextmenu", onContextMenu, true);
    close(false);
  };
}
