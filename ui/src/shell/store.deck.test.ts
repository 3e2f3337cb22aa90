import { createPageStore } from "../app/store";
import { describe, expect, it } from "vitest";
import { createRunReceiptTracker } from "./runReceipts";
import { installBridge } from "../test/bridge";
import { workspace } from "../test/fixtures";
import type { LocalRun } from "../types/records";

function deckStore(preset = "v4Tessellane") {
  installBridge({ settings_save: (a) => a.settings });
  const sent: LocalRun[] = [];
  const tracker = createRunReceiptTracker(async (run) => void sent.push(run), new EventTarget());
  const store = createPageStore({ tracker });
  store.setState({ workspaces: [{ ...workspace("v4"), preset }, workspace("w2")], activeWorkspaceId: "v4" });
  return { store, sent, tracker };
}

describe("deck state in the store", () => {
  it.each([
    ["a V3 project", "agentDev", {}, "x", "Select a V4 project first."],
    ["a running main agent", "v4Tessellane", { mainAgentPtyId: "pty" }, "x", "Wait for the current V4 task to finish, or stop it first."],
    ["a blank brief", "v4Tessellane", {}, "   ", "Use a V4 brief of 1–12,000 characters."],
    ["a 12,001-character brief", "v4Tessellane", {}, "a".repeat(12_001), "Use a V4 brief of 1–12,000 characters."],
  ])("refuses a V4 task for %s", (_n, preset, state, brief, message) => {
    const { store } = deckStore(preset);
    store.setState(state);
    expect(() => store.getState().startV4Task(brief)).toThrow(message);
    expect(store.getState().pendingV4Task).toBeNull();
  });

  it("queues a V4 task of exactly 12,000 characters and hands it over once", () => {
    const { store } = deckStore();
    const epoch = store.getState().terminalEpoch;
    store.getState().startV4Task("a".repeat(12_000));
    expect(store.getState().terminalEpoch).toBe(epoch + 1);
    expect(store.getState().takeV4Task()).toMatchObject({ workspaceId: "v4", root: "/home/u/v4" });
    expect(store.getState().takeV4Task()).toBeNull();
  });

  it("keeps the last 12 distinct briefs, newest first", () => {
    const { store } = deckStore();
    for (let i = 0; i < 13; i++) store.getState().pushPromptHistory(`b${i}`);
    store.getState().pushPromptHistory("  b5 ");
    store.getState().pushPromptHistory("  ");
    const h = store.getState().promptHistory;
    expect(h).toHaveLength(12);
    expect(h[0]).toBe("b5");
    expect(h.filter((b) => b === "b5")).toHaveLength(1);
    expect(h).not.toContain("b0");
  });

  it("records a run under the newest brief and interrupts it when another project is selected", async () => {
    const { store, sent, tracker } = deckStore();
    store.getState().pushPromptHistory("Fix the build");
    store.getState().handleDeckEvent({ type: "agent_start" });
    store.getState().handleDeckEvent({ type: "tool_start", tool: "read" });
    expect(store.getState().agentRun.status).toBe("running");
    await store.getState().selectWorkspace("w2");
    await tracker.idle();
    expect(sent.map((r) => [r.title, r.status, r.workspace])).toEqual([
      ["Fix the build", "running", "/home/u/v4"],
      ["Fix the build", "interrupted", "/home/u/v4"],
    ]);
    expect(store.getState().agentRun.status).toBe("idle");
  });

  it("marks only the session with that terminal id active", () => {
    const { store } = deckStore();
    const session = { paneId: "p", ptyId: "a", role: "shell", title: "t", isMain: false, active: false };
    store.getState().setActiveSessions([session, { ...session, ptyId: "b" }]);
    store.getState().updateSessionActivity("b", true);
    expect(store.getState().activeSessions.map((s) => s.active)).toEqual([false, true]);
  });
});
