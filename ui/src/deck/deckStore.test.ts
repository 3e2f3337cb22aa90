import { createPageStore } from "../app/store";
import { afterEach, describe, expect, it } from "vitest";
import { TERMINAL_RESTARTED } from "../shell/store";
import { installBridge } from "../test/bridge";
import { authOk, flush, workspace } from "../test/fixtures";
import { ACTIVITY_ERROR_EVENT } from "../shell/runReceipts";
import { PROJECT_CHANGED, sendToMainAgent, SHOW_AGENT_EVENT, SIGN_IN_FIRST } from "../terminal/sendToMainAgent";
import { foldV4RuntimeEvent } from "../lib/v4";
import type { LocalRun } from "../types/records";

const errors: string[] = [];
const onError = (e: Event) => errors.push((e as CustomEvent<string>).detail);
window.addEventListener(ACTIVITY_ERROR_EVENT, onError);
afterEach(() => {
  errors.length = 0;
});

/** A store on the fake bridge, whose receipts go out through record_local_run. */
function deckOnBridge(handlers: Parameters<typeof installBridge>[0] = {}) {
  const bridge = installBridge({
    settings_save: (a) => a.settings,
    workspace_save: (a) => a.workspace,
    workspace_delete: () => null,
    record_local_run: () => null,
    ...handlers,
  });
  const store = createPageStore();
  const v4 = { ...workspace("v4"), preset: "v4Tessellane" };
  store.setState({ workspaces: [workspace("w1"), workspace("w2"), v4], activeWorkspaceId: "w1" });
  const receipts = () => bridge.calls("record_local_run").map((a) => a.run as LocalRun);
  return { bridge, store, receipts };
}

async function startRun(store: ReturnType<typeof createPageStore>) {
  store.getState().pushPromptHistory("Add a login page");
  store.getState().handleDeckEvent({ type: "agent_start" });
  store.setState({ mainAgentPtyId: "pty-1" });
  await flush();
}

describe("run receipts when the deck is torn down", () => {
  it("deleting the active workspace closes the open receipt before the session id goes", async () => {
    const { store, receipts } = deckOnBridge();
    await startRun(store);
    await store.getState().deleteWorkspace("w1");
    await flush();
    expect(receipts().map((r) => [r.status, r.summary, r.workspace])).toEqual([
      ["running", "Agent execution started.", "/home/u/w1"],
      ["interrupted", TERMINAL_RESTARTED, "/home/u/w1"],
    ]);
    expect(receipts()[0].id).toBe(receipts()[1].id);
    expect(store.getState()).toMatchObject({ activeWorkspaceId: "w2", mainAgentPtyId: null });
  });

  it("deleting another workspace, or a failed delete, leaves the run open", async () => {
    const { store, receipts, bridge } = deckOnBridge();
    await startRun(store);
    await store.getState().deleteWorkspace("w2");
    bridge.handlers.workspace_delete = () => {
      throw "Could not save workspaces";
    };
    await expect(store.getState().deleteWorkspace("w1")).rejects.toBe("Could not save workspaces");
    await flush();
    expect(receipts().map((r) => r.status)).toEqual(["running"]);
    expect(store.getState().mainAgentPtyId).toBe("pty-1");
  });

  it("moving the project to another folder closes the open receipt", async () => {
    const { store, receipts } = deckOnBridge();
    await startRun(store);
    expect(await store.getState().setWorkspaceRootPath("  /srv/new ")).toBe(true);
    await flush();
    expect(receipts().map((r) => [r.status, r.summary])).toEqual([
      ["running", "Agent execution started."],
      ["interrupted", TERMINAL_RESTARTED],
    ]);
    expect(store.getState().mainAgentPtyId).toBeNull();
  });

  it("a completed run is not recorded again when the project changes", async () => {
    const { store, receipts } = deckOnBridge();
    await startRun(store);
    store.getState().handleDeckEvent({ type: "run_complete", success: true, title: "Done" });
    await store.getState().selectWorkspace("w2");
    await store.getState().setWorkspaceRootPath("/x");
    await flush();
    expect(receipts().map((r) => [r.status, r.summary])).toEqual([
      ["running", "Agent execution started."],
      ["complete", "Done"],
    ]);
  });

  it("without the activity store every recording fails into the shell's notice, and the next is tried", async () => {
    const { store, bridge } = deckOnBridge();
    delete bridge.handlers.record_local_run;
    await startRun(store);
    store.getState().interruptRun("V4 task stopped by the user.");
    await flush();
    expect(bridge.calls("record_local_run")).toHaveLength(2);
    expect(errors).toEqual([
      "Could not save the execution receipt: Command record_local_run not found",
      "Could not save the execution receipt: Command record_local_run not found",
    ]);
  });
});

describe("V4 texts count characters, not UTF-16 units", () => {
  it("accepts a brief of 12,000 characters outside the basic plane", () => {
    const { store } = deckOnBridge();
    store.setState({ activeWorkspaceId: "v4" });
    store.getState().startV4Task("😀".repeat(12_000));
    expect(store.getState().pendingV4Task?.prompt).toHaveLength(24_000);
    store.setState({ pendingV4Task: null });
    expect(() => store.getState().startV4Task("😀".repeat(12_001))).toThrow("Use a V4 brief of 1–12,000 characters.");
  });

  it("cuts a sub-agent's output to 260 characters without splitting a pair", () => {
    const [agent] = foldV4RuntimeEvent([], { event: "sub_agent_output", agent_id: "a", payload: { output: "😀".repeat(300) } });
    expect(agent.lastOutput).toBe("😀".repeat(260));
    const [other] = foldV4RuntimeEvent([], { event: "sub_agent_output", payload: { content: { n: 1 } } });
    expect(other.lastOutput).toBe('{"n":1}');
  });
});

describe("sending a brief to the Main Agent", () => {
  it.each([
    ["no workspace id", null],
    ["another workspace", "w2"],
  ])("refuses a brief written for %s", async (_n, id) => {
    const { store } = deckOnBridge();
    await expect(sendToMainAgent("x", id, { store })).rejects.toThrow(PROJECT_CHANGED);
  });

  it("starts a V4 task and shows the deck", async () => {
    const { store } = deckOnBridge();
    store.setState({ activeWorkspaceId: "v4" });
    const target = new EventTarget();
    let shown = 0;
    target.addEventListener(SHOW_AGENT_EVENT, () => shown++);
    await sendToMainAgent("Build it", "v4", { store, target });
    expect(store.getState().pendingV4Task).toMatchObject({ workspaceId: "v4", prompt: "Build it" });
    expect(store.getState().promptHistory[0]).toBe("Build it");
    expect(shown).toBe(1);
    await expect(sendToMainAgent("Again", "v4", { store, target })).rejects.toThrow(
      "Wait for the current V4 task to finish, or stop it first.",
    );
    expect(shown).toBe(1);
  });

  it("needs a signed-in agent with a running session in a V3 workspace", async () => {
    const { store, bridge } = deckOnBridge({ pty_write_agent: () => null });
    await expect(sendToMainAgent("x", "w1", { store })).rejects.toThrow(SIGN_IN_FIRST);
    store.setState({ mainAgentPtyId: "pty-1" });
    await expect(sendToMainAgent("x", "w1", { store })).rejects.toThrow(SIGN_IN_FIRST);
    store.setState({ auth: authOk, mainAgentPtyId: null });
    await expect(sendToMainAgent("x", "w1", { store })).rejects.toThrow(SIGN_IN_FIRST);
    expect(bridge.calls("pty_write_agent")).toEqual([]);
  });

  it("frames the brief into the Main Agent session and passes the command's failure on", async () => {
    const { store, bridge } = deckOnBridge({ pty_write_agent: () => null });
    store.setState({ auth: authOk, mainAgentPtyId: "pty-1" });
    await sendToMainAgent("one\ntwo", "w1", { store });
    expect(bridge.calls("pty_write_agent")).toEqual([{ payload: { id: "pty-1", data: "{{{\r\none\r\ntwo\r\n}}}\r\n" } }]);
    bridge.handlers.pty_write_agent = () => {
      throw "PTY session not found: pty-1";
    };
    await expect(sendToMainAgent("x", "w1", { store })).rejects.toBe("PTY session not found: pty-1");
  });
});
