// V4 tasks: the brief waiting for the agent pane to start it, and the
// sub-agents the V4 runtime reports while a task runs.
import type { StoreSlice } from "../shell/store";
import { V4_PRESET_ID } from "../lib/presets";
import { codePointLength } from "../lib/text";
import { foldV4RuntimeEvent, type PendingV4Task, type V4RuntimeEvent, type V4SubAgent } from "../lib/v4";
import type { MainAgentSlice } from "./mainAgentSlice";

const V4_BRIEF_MAX = 12_000;

export interface V4Slice {
  pendingV4Task: PendingV4Task | null;
  v4SubAgents: V4SubAgent[];
  startV4Task(brief: string): void;
  takeV4Task(): PendingV4Task | null;
  handleV4RuntimeEvent(event: V4RuntimeEvent): void;
}

export const v4Slice: StoreSlice<V4Slice, Pick<MainAgentSlice, "mainAgentPtyId">> = {
  create: ({ set, get, now, activeWorkspace }) => ({
    pendingV4Task: null,
    v4SubAgents: [],

    startV4Task(brief) {
      const workspace = activeWorkspace();
      if (!workspace || workspace.preset !== V4_PRESET_ID) throw new Error("Select a V4 project first.");
      const s = get();
      if (s.mainAgentPtyId || s.pendingV4Task) {
        throw new Error("Wait for the current V4 task to finish, or stop it first.");
      }
      if (!brief.trim() || codePointLength(brief) > V4_BRIEF_MAX) throw new Error("Use a V4 brief of 1–12,000 characters.");
      set((st) => ({
        pendingV4Task: { workspaceId: workspace.id, root: workspace.rootPath, prompt: brief },
        terminalEpoch: st.terminalEpoch + 1,
      }));
    },

    takeV4Task() {
      const task = get().pendingV4Task;
      set({ pendingV4Task: null });
      return task;
    },

    handleV4RuntimeEvent(event) {
      set((s) => {
        const next = foldV4RuntimeEvent(s.v4SubAgents, event, now());
        return next === s.v4SubAgents ? s : { v4SubAgents: next };
      });
    },
  }),
  // A task waiting to start belongs to the workspace picked when it was asked for.
  onWorkspaceChange: (change) => (change === "selected" ? { pendingV4Task: null, v4SubAgents: [] } : { v4SubAgents: [] }),
};
