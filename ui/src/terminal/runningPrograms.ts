// What a restart of every pane, or the end of the application, would end besides the panes' shells:
// an editor with unsaved work, a dev server. The native side tells for each session which program
// runs in its terminal's foreground; the page names it after its pane.
import type { ConfirmQuestion } from "../widgets/ConfirmDialog";
import { shownName } from "../lib/text";
import type { ActiveSession } from "./sessionsSlice";

export interface RunningProgram {
  program: string;
  title: string;
}

/**
 * The programs other than a shell that run in the sessions, in the panes' order. A session whose
 * answer fails (ended meanwhile) has nothing to lose.
 */
export async function runningPrograms(
  sessions: readonly ActiveSession[],
  paneOrder: readonly string[],
  foreground: (ptyId: string) => Promise<string | null>,
): Promise<RunningProgram[]> {
  const rank = (s: ActiveSession) => {
    const i = paneOrder.indexOf(s.paneId);
    return i === -1 ? paneOrder.length : i;
  };
  const ordered = [...sessions].sort((a, b) => rank(a) - rank(b));
  const found = await Promise.all(
    ordered.map(async (s) => {
      const program = await foreground(s.ptyId).catch(() => null);
      return program ? { program, title: s.title } : null;
    }),
  );
  return found.filter((p): p is RunningProgram => p !== null);
}

/** "vim in Shell, npm in Dev Server". */
export const runningProgramsText = (programs: readonly RunningProgram[]) =>
  programs.map((p) => `${shownName(p.program)} in ${shownName(p.title)}`).join(", ");

/** The question before `doing` ("Switching to “beta”") ends the programs. */
export function endProgramsQuestion(programs: readonly RunningProgram[], doing: string, confirmLabel: string): ConfirmQuestion {
  const it = programs.length === 1 ? "it" : "them";
  return {
    title: programs.length === 1 ? "End a running program?" : "End running programs?",
    text: `Running: ${runningProgramsText(programs)}. ${doing} restarts every terminal and ends ${it}; anything not saved in ${it} is lost.`,
    confirmLabel,
  };
}
