import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { deferred, flush } from "../../test/fixtures";
import { json } from "../testing/fakeNative";
import { templateVariables } from "../templateService";
import type { ProxyReply } from "../bridge";
import { INVALID_PAYLOAD, OrvikPanel, PLANNER_EMPTY, REVISED_PLAN } from "./OrvikPanel";
import { renderView } from "./testing";

const open: { unmount: () => void }[] = [];
afterEach(() => {
  while (open.length) open.pop()!.unmount();
});

function panel(options: Parameters<typeof renderView>[1] = {}) {
  const h = renderView(<OrvikPanel />, options);
  open.push(h);
  return h;
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 10; i++) await flush();
  });

const editor = () => screen.getByLabelText("Execution payload (JSON)") as HTMLTextAreaElement;
const approval = () => screen.getByRole("checkbox", { name: "I reviewed this plan and approve its workspace file changes." }) as HTMLInputElement;
const applyButton = () => screen.getByRole("button", { name: /2\. Apply approved plan|Applying…/ }) as HTMLButtonElement;
const request = (text: string) => fireEvent.change(screen.getByLabelText("ORVIK request"), { target: { value: text } });
const setPlan = (text: string) => fireEvent.change(editor(), { target: { value: text } });

const importStep = { sequence: 1, engine: "AST_TRANSFORMER", command: "EXECUTE_AST_MUTATION", payload: { file_path: "src/a.ts", operation: "ADD_IMPORT", code_payload: 'import { z } from "zod";' } };
const checkStep = { sequence: 2, engine: "STABILIZATION", command: "RUN_STABILIZATION_CHECK", payload: {} };
const plan = (steps: unknown[] = [importStep, checkStep], files = ["src/a.ts"]) =>
  JSON.stringify({ workspace_type: "BROWNFIELD", analysis: { target_files: files }, instructions: steps }, null, 2);

const catalogueCalls = (url: string) => url.endsWith("/stats") || url.endsWith("/templates");
/** The template service is down (static catalogue); other calls go to `rest`. */
const services = (rest: (url: string, body: string | null) => ProxyReply = () => json(503, {})) => (call: { url: string; body: string | null }) =>
  catalogueCalls(call.url) ? json(503, {}) : rest(call.url, call.body);

async function approveAndApply(text: string) {
  setPlan(text);
  fireEvent.click(approval());
  fireEvent.click(applyButton());
  await settle();
}

describe("ORVIK panel", () => {
  it("an approval holds only for the exact text; restoring the text does not bring it back", async () => {
    panel({ proxy: services() });
    await settle();
    const text = plan();
    setPlan(text);
    expect(applyButton().disabled).toBe(true);
    fireEvent.click(approval());
    expect(approval().checked).toBe(true);
    expect(applyButton().disabled).toBe(false);
    setPlan(text.replace("zod", "zoe"));
    expect(approval().checked).toBe(false);
    expect(applyButton().disabled).toBe(true);
    setPlan(text);
    expect(approval().checked).toBe(false);
    expect(applyButton().disabled).toBe(true);
  });

  it("the approval box is off while the plan is empty", async () => {
    panel({ proxy: services() });
    await settle();
    expect(approval().disabled).toBe(true);
    setPlan("  ");
    expect(approval().disabled).toBe(true);
  });

  it("a plan that arrives after the project was switched is dropped", async () => {
    const held = deferred<ProxyReply>();
    const h = panel({ proxy: services((url) => (url.endsWith("/match") ? (held.promise as never) : json(503, {}))), signedIn: false });
    await settle();
    request("Create a landing page for Ada Labs");
    fireEvent.click(screen.getByRole("button", { name: "1. Architect JSON" }));
    await settle();
    expect(screen.getByRole("button", { name: "Architect…" })).toBeTruthy();
    await act(async () => {
      await h.store.getState().selectWorkspace("w2");
    });
    held.resolve(json(200, { template: { id: "saas-landing", category: "landing-pages" }, confidence: 0.9 }));
    await settle();
    expect(editor().value).toBe("");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "1. Architect JSON" })).toBeTruthy();
  });

  it("switching project clears the plan, the approval and the log", async () => {
    const h = panel({ proxy: services(), handlers: { settings_save: (a) => a.settings } });
    await settle();
    setPlan(plan());
    fireEvent.click(approval());
    await act(async () => {
      h.store.setState({ activeWorkspaceId: "w2" });
    });
    expect(editor().value).toBe("");
    expect(approval().checked).toBe(false);
  });

  it("no instructions from the planner shows the planner error", async () => {
    const h = panel({ proxy: services(), signedIn: false });
    h.native.put("src/app.ts", "export const a = 1;\n");
    await settle();
    request("fix the login bug");
    fireEvent.click(screen.getByRole("button", { name: "1. Architect JSON" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe(PLANNER_EMPTY);
    expect(JSON.parse(editor().value).instructions).toEqual([]);
    expect(screen.getByText(/^Architect: BROWNFIELD · .+ · 0 instruction\(s\)$/)).toBeTruthy();
  });

  it("a second click while busy does nothing", async () => {
    const gate = deferred<{ success: boolean; output: string }>();
    const h = panel({ proxy: services(), stabilize: () => gate.promise });
    h.native.put("src/a.ts", "export const a = 1;\n");
    await settle();
    setPlan(plan());
    fireEvent.click(approval());
    fireEvent.click(applyButton());
    fireEvent.click(applyButton());
    await settle();
    expect(applyButton().textContent).toBe("Applying…");
    gate.resolve({ success: true, output: "ok" });
    await settle();
    expect(h.receipts.map((r) => r.status)).toEqual(["running", "complete"]);
    expect(h.bridge.calls("run_workspace_stabilize_sandbox_cmd")).toHaveLength(1);
  });

  it("a plan edited to reach outside the project is refused and writes no receipt", async () => {
    const h = panel({ proxy: services() });
    await settle();
    await approveAndApply(plan([{ ...importStep, payload: { ...importStep.payload, file_path: "src/../../etc/a.ts" } }, checkStep]));
    expect(screen.getByRole("alert").textContent).toBe(INVALID_PAYLOAD);
    expect(h.receipts).toEqual([]);
    expect(h.sent()).not.toContain("write_workspace_file");
  });

  it("a refused first receipt stops the application before any file is touched", async () => {
    const h = panel({ proxy: services(), handlers: { record_local_run: () => Promise.reject("Command record_local_run not found") } });
    h.native.put("src/a.ts", "export const a = 1;\n");
    await settle();
    await approveAndApply(plan());
    expect(screen.getByRole("alert").textContent).toBe("Command record_local_run not found");
    const fileCommands = ["read_workspace_file", "write_workspace_file", "delete_workspace_file", "run_workspace_stabilize_sandbox_cmd"];
    expect(h.sent().filter((c) => fileCommands.includes(c))).toEqual([]);
    expect(h.native.read("src/a.ts")).toBe("export const a = 1;\n");
  });

  it("a failed validation with a token comes back as a revised plan to approve, and is not applied again", async () => {
    const revised = JSON.parse(plan([{ ...importStep, payload: { ...importStep.payload, code_payload: 'import { y } from "./y";' } }, checkStep]));
    const h = panel({
      proxy: services((url) => (url.endsWith("/api/skyrel/process") ? json(200, { result: JSON.stringify(revised) }) : json(503, {}))),
      stabilize: () => ({ success: false, output: "src/a.ts(1,19): error TS2307: Cannot find module 'zod'." }),
    });
    h.native.put("src/a.ts", "export const a = 1;\n");
    await settle();
    await approveAndApply(plan());
    expect(JSON.parse(editor().value)).toEqual(revised);
    expect(approval().checked).toBe(false);
    expect(applyButton().disabled).toBe(true);
    const log = document.querySelector(".tool-view__log")!.textContent!;
    expect(log.startsWith("[1] EXECUTION — OK")).toBe(true);
    expect(log.endsWith(`\n\n${REVISED_PLAN}`)).toBe(true);
    expect(h.bridge.calls("run_workspace_stabilize_sandbox_cmd")).toHaveLength(1);
    expect(h.native.proxyCalls.filter((c) => c.url.endsWith("/api/skyrel/process"))).toHaveLength(1);
    // The transaction put the file back.
    expect(h.native.read("src/a.ts")).toBe("export const a = 1;\n");
    expect(h.receipts.map((r) => r.status)).toEqual(["running", "failed"]);
    expect(h.receipts[1].summary).toContain("STABILIZATION — FAIL");
  });

  it("the same failure without a token is reported and revokes the approval", async () => {
    const h = panel({ proxy: services(), signedIn: false, stabilize: () => ({ success: false, output: "tsc failed" }) });
    h.native.put("src/a.ts", "export const a = 1;\n");
    await settle();
    await approveAndApply(plan());
    expect(screen.getByText(/Transaction rolled back 1 changed file\(s\)\.$/)).toBeTruthy();
    expect(approval().checked).toBe(false);
    expect(h.native.proxyCalls.filter((c) => c.url.includes("/api/skyrel/"))).toEqual([]);
  });

  it("cuts the receipt's title at a character boundary within 500 bytes", async () => {
    const h = panel({ proxy: services(), stabilize: () => ({ success: true, output: "ok" }) });
    h.native.put("src/a.ts", "export const a = 1;\n");
    await settle();
    request("€".repeat(200));
    await approveAndApply(plan());
    const title = h.receipts[0].title;
    expect(new TextEncoder().encode(title).length).toBe(500);
    expect(title).toBe(`Approved code plan: ${"€".repeat(160)}`);
    expect(h.receipts.map((r) => [r.status, r.title === title])).toEqual([
      ["running", true],
      ["complete", true],
    ]);
    expect(h.receipts[0].summary).toBe("Applying the reviewed plan and validating the project.");
    expect(h.native.read("src/a.ts")).toContain('import { z } from "zod";');
  });

  it("shows the static catalogue, then the live one", async () => {
    const live = (url: string): ProxyReply =>
      url.endsWith("/stats")
        ? json(200, { stats: { total: 42, byCategory: { forms: 7 } } })
        : json(200, { templates: [{ id: "auth-login-signup", category: "forms", name: "Login" }] });
    panel({ proxy: (c) => (catalogueCalls(c.url) ? live(c.url) : json(503, {})) });
    expect(screen.getByText(/^Template catalog \(static, 188 total · \d+ ORVIK categories\)$/)).toBeTruthy();
    await settle();
    expect(screen.getByText("Template catalog (live, 42 total · 1 ORVIK categories)")).toBeTruthy();
    expect(screen.getByText("Auth & Forms (7)")).toBeTruthy();
    expect(screen.getByText("auth-login-signup").parentElement!.textContent).toBe(
      `auth-login-signup — vars: ${templateVariables("auth-login-signup").join(", ")}`,
    );
  });
});
