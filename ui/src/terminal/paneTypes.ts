// What the pane code asks of a terminal emulator, apart from the code that opens
// one and the code that sizes it, so that neither has to import the other.

import type { DrawGate } from "./drawGate";

/** What a deck pane needs of its terminal emulator. */
export interface PaneTerminal {
  readonly cols: number;
  readonly rows: number;
  /** Sizes the emulator to its box; may throw while the box has no layout. */
  fit(): void;
  /** The cells the box holds, leaving the emulator as it is; none while the box has no layout. */
  propose?(): { cols: number; rows: number } | undefined;
  resize(cols: number, rows: number): void;
  /** `done` runs once the emulator has parsed the data. */
  write(data: string, done?: () => void): void;
  onData(handler: (data: string) => void): { dispose(): void };
  /** Pastes text as the user's paste keys do (bracketed where the program asked for it). */
  paste?(text: string): void;
  dispose(): void;
  /** Holds back the emulator's frames while the pane floods; none where it cannot. */
  drawGate?(): DrawGate | null;
}

export type OpenPaneTerminal = (host: HTMLElement) => PaneTerminal;
