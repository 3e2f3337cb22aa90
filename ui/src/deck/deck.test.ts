import { describe, expect, it } from "vitest";
import { applyDeckEvent, emptyAgentRun, summarizeReport } from "./agentRun";
import { createRunReceiptTracker, cutUtf8, ACTIVITY_ERROR_EVENT } from "./runReceipts";
import { foldV4RuntimeEvent } from "./v4";
import { buildWorkspaceFromPreset, layoutSummary, presetLabel, workspacePresets } from "../workspace/presets";
import type { LocalRun } from "../shell/types";

describe("presets", () => {
  it("lists five presets and builds an unknown id as the agent + dev preset", () => {
    expect(workspacePresets.map((p) => p.id)).toEqual(["agentSolo", "agentDev", "fullStack", "analysis", "v4Tessellane"]);
    const w = buildWorkspaceFromPreset("nope", "site", "/srv/site");
    expect(w.preset).toBe("agentDev");
    expect(w.layout.panes.map((p) => [p.role, p.cwd, p.sizeWeight])).toEqual([
      ["mainAgent", "/srv/site", 0.62],
      ["dev", "/srv/site", 0.38],
    ]);
    expect(w.quelmaris).toEqual({ debugMode: false, autoApprove: false, autoSave: true });
    expect(w.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });

  it("starts a V4 workspace on the cloud provider unless another was chosen", () => {
    const cmd = (o = {}) => buildWorkspaceFromPreset("v4Tessellane", "v", "/v", o).layout.panes[0].startupCommand;
    expect(cmd()).toBe("quelmaris v4 --non-interactive --provider cloud");
    expect(cmd({ v4Provider: "byok" })).toBe("quelmaris v4 --non-interactive --provider byok");
  });
});

describe("preset names shown to users", () => {
  it.each([
    [1, "agentSolo", "1 pane · V3 Agent Solo"],
    [2, "agentDev", "2 panes · V3 Agent + Dev"],
    [0, "agentSolo", "0 panes · V3 Agent Solo"],
    [3, undefined, "3 panes"],
    [1, "someRetiredPreset", "1 pane"],
  ])("%i pane(s) of %s read %s", (count, preset, text) => {
    expect(layoutSummary(count, preset)).toBe(text);
  });

  it("names every preset and never shows a raw id", () => {
    for (const p of workspacePresets) expect(presetLabel(p.id)).toBe(p.name);
    expect([presetLabel(null), presetLabel(""), presetLabel("agentSoloX")]).toEqual(["", "", ""]);
  });
});

describe("agent run", () => {
  it("counts tools from the index or upward and ends failed only on success false", () => {
    let run = applyDeckEvent(emptyAgentRun(), { type: "agent_start" });
    run = applyDeckEvent(run, { type: "tool_start", tool: "read" });
    run = applyDeckEvent(run, { type: "tool_start", tool: "write", index: 7 });
    expect([run.status, run.toolCount, run.currentTool]).toEqual(["running", 7, "write"]);
    expect(applyDeckEvent(run, { type: "run_complete" }).status).toBe("complete");
    expect(applyDeckEvent(run, { type: "run_complete", success: true }).status).toBe("complete");
    expect(applyDeckEvent(run, { type: "run_complete", success: false }).status).toBe("failed");
    expect(applyDeckEvent(run, { type: "whatever" })).toBe(run);
  });

  it("summarises a report without a title from its headings", () => {
    const md = "# **Audit**\n## One\n## `Two`\n" + Array.from({ length: 9 }, (_, i) => `## S${i}`).join("\n");
    expect(summarizeReport(md)).toEqual({ title: "Audit", sections: ["One", "Two", "S0", "S1", "S2", "S3", "S4", "S5"] });
    expect(summarizeReport("plain").title).toBe("Analysis report");
    const run = applyDeckEvent({ ...emptyAgentRun(), reportMarkdown: "# R\n## A" }, { type: "run_summary" });
    expect([run.summaryTitle, run.summarySections]).toEqual(["R", ["A"]]);
  });
});

describe("run receipts", () => {
  function tracker(fail?: (run: LocalRun) => string | undefined) {
    const sent: LocalRun[] = [];
    const errors: string[] = [];
    const target = new EventTarget();
    target.addEventListener(ACTIVITY_ERROR_EVENT, (e) => errors.push((e as CustomEvent<string>).detail));
    const t = createRunReceiptTracker(async (run) => {
      const message = fail?.(run);
      if (message) throw message;
      sent.push(run);
    }, target);
    return { t, sent, errors };
  }

  it("two starts in a row record running, interrupted, running", async () => {
    const { t, sent } = tracker();
    t.trackDeckEvent({ type: "agent_start" }, "/p", "first", "");
    t.trackDeckEvent({ type: "agent_start" }, "/p", "second", "");
    await t.idle();
    expect(sent.map((r) => [r.title, r.status])).toEqual([
      ["first", "running"],
      ["first", "interrupted"],
      ["second", "running"],
    ]);
    expect(sent[1].summary).toBe("A new agent run started before a completion receipt arrived.");
  });

  it("completes with the report, title or tool count and ignores other folders", async () => {
    const { t, sent } = tracker();
    t.trackDeckEvent({ type: "agent_start" }, "/p", "", "");
    t.trackDeckEvent({ type: "run_complete", tools: 3 }, "/other", "", "");
    t.trackDeckEvent({ type: "run_complete", tools: 3, title: "" }, "/p", "", "");
    t.interruptRun("The active project changed. Check its files before resuming.");
    await t.idle();
    expect(sent.map((r) => r.status)).toEqual(["running", "complete"]);
    expect(sent[0].title).toBe("Agent task");
    expect(sent[1].summary).toBe("3 tools reported. Inspect the project and report for validation results.");
  });

  it("reports a failed recording and still sends the next one", async () => {
    const { t, sent, errors } = tracker((run) => (run.status === "running" ? "Invalid activity receipt." : undefined));
    t.trackDeckEvent({ type: "agent_start" }, "/p", "brief", "");
    t.trackDeckEvent({ type: "run_complete", success: false }, "/p", "brief", "report");
    await t.idle();
    expect(errors).toEqual(["Could not save the execution receipt: Invalid activity receipt."]);
    expect(sent.map((r) => [r.status, r.summary])).toEqual([["failed", "report"]]);
  });

  it("cuts titles by UTF-8 bytes at a character boundary", () => {
    const title = cutUtf8("€".repeat(300), 500);
    expect(title.length).toBe(166);
    expect(cutUtf8("a😀b", 4)).toBe("a");
  });
});

describe("V4 sub-agents", () => {
  it("keeps the 12 most recent agents and each agent's last 120 outputs", () => {
    let list = foldV4RuntimeEvent([], { event: "v4_runtime_start" });
    expect(list).toEqual([]);
    for (let i = 0; i < 13; i++) list = foldV4RuntimeEvent(list, { event: "sub_agent_spawn", agent_id: `a${i}`, task: "t" });
    expect(list).toHaveLength(12);
    expect(list[0].agentId).toBe("a12");
    for (let i = 0; i < 125; i++) {
      list = foldV4RuntimeEvent(list, { event: "sub_agent_output", agent_id: "a12", payload: { output: "x".repeat(300) + i } });
    }
    expect(list[0].outputLog).toHaveLength(120);
    expect(list[0].lastOutput).toHaveLength(260);
    expect(list[0].status).toBe("running");
  });
});
