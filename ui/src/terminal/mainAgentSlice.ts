// The Main Agent's run as its pane reads it from the agent's output: the run's
// state and report, the session it runs in, and the briefs sent to it.
import type { StoreSlice } from "../shell/store";
import { applyDeckEvent, emptyAgentRun, type AgentRun, type DeckEvent } from "../lib/agentRun";

const PROMPT_HISTORY = 12;

export interface MainAgentSlice {
  agentRun: AgentRun;
  mainAgentPtyId: string | null;
  promptHistory: string[];
  handleDeckEvent(event: DeckEvent): void;
  resetAgentRun(): void;
  setMainAgentPtyId(id: string | null): void;
  pushPromptHistory(brief: string): void;
}

export const mainAgentSlice: StoreSlice<MainAgentSlice> = {
  create: ({ set, get, tracker, activeWorkspace }) => ({
    agentRun: emptyAgentRun(),
    mainAgentPtyId: null,
    promptHistory: [],

    handleDeckEvent(event) {
      const s = get();
      const next = applyDeckEvent(s.agentRun, event);
      const workspace = activeWorkspace();
      if (workspace) {
        tracker.trackDeckEvent(event, workspace.rootPath, s.promptHistory[0] ?? "Agent task", next.reportMarkdown);
      }
      set({ agentRun: next });
    },

    resetAgentRun() {
      set({ agentRun: emptyAgentRun() });
    },

    setMainAgentPtyId(id) {
      set({ mainAgentPtyId: id });
    },

    pushPromptHistory(brief) {
      const text = brief.trim();
      if (!text) return;
      set((s) => ({ promptHistory: [text, ...s.promptHistory.filter((p) => p !== text)].slice(0, PROMPT_HISTORY) }));
    },
  }),
  // A new folder for the same workspace keeps the run's report on screen; its session is gone.
  onWorkspaceChange: (change) =>
    change === "moved" ? { mainAgentPtyId: null } : { agentRun: emptyAgentRun(), mainAgentPtyId: null },
};
