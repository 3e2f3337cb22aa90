import { createContext, useContext } from "react";
import type { ITerminalOptions, Terminal } from "@xterm/xterm";
import type { FrontEndLibraries } from "../shell/libraries";
import { ptyRouter, type PtyRouter } from "../shell/ptyEvents";
import type { FitClock } from "./fit";
import type { OpenPaneTerminal, PaneTerminal } from "./paneTypes";
import { copyKeyFilter } from "./clipboard";
import { wirePaneMenu } from "./paneMenu";
import { gateDrawing } from "./drawGate";

export const paneTerminalOptions: ITerminalOptions = {
  cursorBlink: true,
  fontFamily: '"Cascadia Code", "JetBrains Mono", Consolas, monospace',
  fontSize: 13,
  scrollback: 10_000,
  theme: {
    background: "#0d1117",
    foreground: "#e6edf3",
    cursor: "#58a6ff",
    selectionBackground: "#264f78",
    black: "#484f58",
    red: "#ff7b72",
    green: "#3fb950",
    yellow: "#d29922",
    blue: "#58a6ff",
    magenta: "#bc8cff",
    cyan: "#39c5cf",
    white: "#e6edf3",
  },
};

/** The page's emulator: xterm.js with the fit add-on and, where it loads, the WebGL renderer. */
export function xtermOpener(libraries: Pick<FrontEndLibraries, "createTerminal">): OpenPaneTerminal {
  return (host) => {
    const view = libraries.createTerminal(host, paneTerminalOptions);
    const { terminal, fit } = view;
    terminal.attachCustomKeyEventHandler(copyKeyFilter(terminal));
    const unwireMenu = wirePaneMenu(host, terminal);
    const pane: PaneTerminal = {
      get cols() {
        return terminal.cols;
      },
      get rows() {
        return terminal.rows;
      },
      fit: () => fit.fit(),
      propose: () => {
        const cells = fit.proposeDimensions();
        return cells && Number.isFinite(cells.cols) && Number.isFinite(cells.rows) ? { cols: cells.cols, rows: cells.rows } : undefined;
      },
      resize: (cols, rows) => terminal.resize(cols, rows),
      write: (data, done) => terminal.write(data, done),
      onData: (handler) => terminal.onData(handler),
      paste: (text) => terminal.paste(text),
      drawGate: () => gateDrawing(terminal),
      dispose: () => {
        unwireMenu();
        if (screens instanceof Map && paneId && screens.get(paneId) === terminal) screens.delete(paneId);
        view.dispose();
      },
    };
    const screens = typeof window === "undefined" ? undefined : window.__qdPaneScreens;
    const paneId = host.closest<HTMLElement>("[data-pane-id]")?.dataset.paneId;
    if (screens instanceof Map && paneId) screens.set(paneId, terminal);
    return pane;
  };
}

declare global {
  interface Window {
    /**
     * Present only in test builds run for end-to-end checks: the WebGL
     * renderer draws no rows into the page, so those runs read each pane's
     * emulator, by pane id, from here.
     */
    __qdPaneScreens?: Map<string, Terminal>;
  }
}

export interface PaneDeps {
  openTerminal: OpenPaneTerminal | null;
  router: PtyRouter;
  /** Frames and time for the fit waits; the page's own when absent. */
  clock?: FitClock;
}

export const PaneDepsContext = createContext<PaneDeps>({ openTerminal: null, router: ptyRouter });

export function usePaneDeps(): PaneDeps {
  return useContext(PaneDepsContext);
}
