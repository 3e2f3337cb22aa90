// The deck's terminal sessions as the panes report them: which pane runs which
// session and whether it is busy. The panes write it; the deck's header and the
// runtime settings read it.
import type { StoreSlice } from "../shell/store";

export interface ActiveSession {
  paneId: string;
  ptyId: string;
  role: string;
  title: string;
  isMain: boolean;
  active: boolean;
}

export interface SessionsSlice {
  activeSessions: ActiveSession[];
  setActiveSessions(sessions: ActiveSession[]): void;
  updateSessionActivity(ptyId: string, active: boolean): void;
}

export const sessionsSlice: StoreSlice<SessionsSlice> = {
  create: ({ set }) => ({
    activeSessions: [],

    setActiveSessions(sessions) {
      set({ activeSessions: sessions });
    },

    updateSessionActivity(ptyId, active) {
      set((s) => ({ activeSessions: s.activeSessions.map((a) => (a.ptyId === ptyId ? { ...a, active } : a)) }));
    },
  }),
  // The old workspace's panes are gone with every change.
  onWorkspaceChange: () => ({ activeSessions: [] }),
};
