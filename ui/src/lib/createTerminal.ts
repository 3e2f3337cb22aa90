import "@xterm/xterm/css/xterm.css";
import { Terminal, type ITerminalOptions } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { WebglAddon } from "@xterm/addon-webgl";
import { Unicode11Addon } from "@xterm/addon-unicode11";

export interface TerminalView {
  terminal: Terminal;
  fit: FitAddon;
  dispose(): void;
}

declare global {
  interface Window {
    /**
     * Set by the native shell once it knows how GL is rendered on this
     * machine; absent until then, and where it cannot tell.
     */
    __QD_GL__?: { readonly software: boolean };
  }
}

/**
 * Whether GL is drawn by the processor here. The page cannot see it (the
 * web view names a graphics device either way), so the shell finds out.
 */
export function softwareGl(): boolean {
  return typeof window !== "undefined" && window.__QD_GL__?.software === true;
}

/**
 * Ends the WebGL renderer of an emulator for good. In @xterm/addon-webgl 0.19 the renderer's cursor
 * blink (a window interval, made while the emulator's cursor blinks) is never registered for
 * disposal, so it outlives the renderer and keeps it, and through it the whole emulator with its
 * buffer, for the life of the page: every pane that ended kept its emulator (xterm.js issue
 * #5818, fixed after 6.0). Clearing it first lets the rest go; where a later version has no such
 * field, there is nothing to clear.
 */
export function disposeWebglRenderer(addon: WebglAddon): void {
  const renderer = (addon as unknown as { _renderer?: { _cursorBlinkStateManager?: { clear?: () => void } } })._renderer;
  const blink = renderer?._cursorBlinkStateManager;
  if (blink && typeof blink.clear === "function") blink.clear();
  addon.dispose();
}

/**
 * Opens a terminal emulator in `host`, sized to it. The WebGL renderer is
 * tried first because it is the fastest path for agent output where a GPU
 * draws it; where GL is rendered in software it costs more than the DOM
 * renderer and is left out. When the context cannot be created or is lost,
 * xterm.js falls back to its DOM renderer.
 */
export function createTerminal(host: HTMLElement, options: ITerminalOptions = {}): TerminalView {
  const terminal = new Terminal({
    cursorBlink: true,
    fontFamily: "DejaVu Sans Mono, Consolas, monospace",
    fontSize: 13,
    ...options,
    // The width tables are reached through the proposed API.
    allowProposedApi: true,
  });
  // The emulator's own widths are Unicode 6's, where an emoji takes one cell: a line of them
  // ran over what followed it, and the cursor landed beside where the shell had put it. The
  // Unicode 11 tables give the widths the C library gives programs in the terminal.
  terminal.loadAddon(new Unicode11Addon());
  terminal.unicode.activeVersion = "11";
  const fit = new FitAddon();
  terminal.loadAddon(fit);
  terminal.open(host);
  let webgl: WebglAddon | null = null;
  if (!softwareGl()) {
    try {
      webgl = new WebglAddon();
      webgl.onContextLoss(() => {
        if (webgl) disposeWebglRenderer(webgl);
        webgl = null;
      });
      terminal.loadAddon(webgl);
    } catch {
      webgl = null;
    }
  }
  try {
    fit.fit();
  } catch {
    // A host without layout (hidden page) has no size yet; the next fit sizes it.
  }
  return {
    terminal,
    fit,
    dispose() {
      if (webgl) disposeWebglRenderer(webgl);
      webgl = null;
      terminal.dispose();
    },
  };
}
