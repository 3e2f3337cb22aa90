// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { readFileSync, rmSync } from "node:fs";
import { executePlan, formatStepResults, parseDiagnostics, type PlanContext, type PlanStepResult } from "./executor";
import type { OrvikExecutionPayload, OrvikInstruction } from "./planFormat";
import { fakeNative, json, type FakeNative, type ProxyHandler } from "./testing/fakeNative";
import type { StabilizeResult } from "./bridge";

let native: FakeNative | null = null;
afterEach(() => {
  native?.cleanup();
  native = null;
});

const PAGE = "<html><body><h1>{{TITLE}}</h1><p>{{COMPANY_NAME}} {{MISSING}}</p></body></html>";

function templateService(options: { html?: string; success?: boolean; filePlan?: unknown; scaffoldFails?: boolean } = {}): ProxyHandler {
  return ({ url }) => {
    if (url.endsWith("/match")) return json(200, { success: options.success ?? true, html: options.html ?? PAGE, template: { id: "t" } });
    if (options.scaffoldFails) return json(500, { error: "no scaffold" });
    return json(200, { scaffold: { file_plan: options.filePlan ?? ["index.html"] } });
  };
}

function setup(options: { proxy?: ProxyHandler; stabilize?: (root: string) => StabilizeResult } = {}) {
  native = fakeNative({ proxy: options.proxy ?? templateService(), stabilize: options.stabilize });
  const context: PlanContext = {
    skyrelUrl: "https://skyrel.quelmaris.example",
    templateUrl: "https://tarsk.quelmaris.example/api/template-service",
    token: "tok",
    workspaceRoot: native.root,
    userPrompt: "create a landing page",
  };
  return { n: native, context, run: (plan: OrvikExecutionPayload) => executePlan(plan, context, native!.invoke) };
}

let seq = 0;
const step = (engine: string, payload: Record<string, unknown> = {}): OrvikInstruction => {
  const command = { CLI_TEMPLATE: "EXECUTE_TEMPLATE_INJECTION", AST_TRANSFORMER: "EXECUTE_AST_MUTATION", STABILIZATION: "RUN_STABILIZATION_CHECK" }[engine]!;
  return { sequence: ++seq, engine, command, payload } as OrvikInstruction;
};
const template = (payload: Record<string, unknown> = {}) =>
  step("CLI_TEMPLATE", { template_id: "hello-world-minimal", variables: { TITLE: "Acme $& Co", COMPANY_NAME: "Acme" }, ...payload });
const stabilize = () => step("STABILIZATION", { file_path: "package.json" });
const ast = (payload: Record<string, unknown>) => step("AST_TRANSFORMER", { operation: "REPLACE_BODY", ...payload });
const plan = (...instructions: OrvikInstruction[]): OrvikExecutionPayload => ({
  workspace_type: "GREENFIELD",
  analysis: { target_files: [] },
  instructions,
});

const pass = () => ({ success: true, output: "[isolated project] $ npm run build\nok" });
const fail = () => ({ success: false, output: "Project has no package.json; nothing to validate." });
const summary = (results: PlanStepResult[]) => results.map((r) => [r.layer, r.success, r.output ?? r.error]);

describe("executePlan", () => {
  it("refuses a plan that is not valid", async () => {
    const { run } = setup();
    await expect(run(plan())).rejects.toThrow("A complete valid plan is required before applying changes.");
    await expect(run({ ...plan(stabilize()), workspace_type: "OTHER" } as unknown as OrvikExecutionPayload)).rejects.toThrow(
      "A complete valid plan is required before applying changes.",
    );
  });

  it("runs a stabilisation-only plan without snapshots or rollback, even when it fails", async () => {
    const { n, run } = setup({ stabilize: fail });
    const results = await run(plan(stabilize()));
    expect(summary(results)).toEqual([["stabilization", false, "Project has no package.json; nothing to validate."]]);
    expect(results[0].error).toBe("Project has no package.json; nothing to validate.");
    expect(results[0].raw).toEqual({ diagnostics: [] });
    expect(n.calls.map((c) => c.cmd)).toEqual(["run_workspace_stabilize_sandbox_cmd"]);
  });

  it("writes a new page with its placeholders filled, asking for match and scaffold with the vision text", async () => {
    const { n, run } = setup({ stabilize: pass });
    const results = await run(plan(template(), stabilize()));
    expect(summary(results)).toEqual([
      ["execution", true, "Wrote index.html"],
      ["stabilization", true, "[isolated project] $ npm run build\nok"],
    ]);
    expect(n.read("index.html")).toBe("<html><body><h1>Acme $& Co</h1><p>Acme {{MISSING}}</p></body></html>");
    const vision = JSON.stringify({ vision: "create a landing page\ntemplate:hello-world-minimal\nTITLE=Acme $& Co COMPANY_NAME=Acme" });
    expect(n.proxyCalls.map((c) => [c.url.split("/").pop(), c.token, c.body])).toEqual([
      ["match", "tok", vision],
      ["scaffold", "tok", vision],
    ]);
    expect(results[0].raw).toEqual({
      match: { success: true, html: PAGE, template: { id: "t" } },
      scaffold: { scaffold: { file_plan: ["index.html"] } },
    });
  });

  it("merges into an existing index.html", async () => {
    const { n, run } = setup({ stabilize: pass });
    n.put("index.html", "<html><body><main>mine</main></body></html>");
    const results = await run(plan(template()));
    expect(summary(results)).toEqual([["execution", true, "Merged index.html"]]);
    expect(n.read("index.html")).toBe(
      '<html><body><main>mine</main>\n<!-- quelmaris-orvik-inject -->\n<div data-quelmaris-orvik="injected">\n<h1>Acme $& Co</h1><p>Acme {{MISSING}}</p>\n</div>\n</body></html>',
    );
  });

  it.each(["site", "./site/", "site\\", "./site"])("puts the page of target_dir %j at site/index.html", async (dir) => {
    const { n, run } = setup();
    const results = await run(plan(template({ target_dir: dir })));
    expect(summary(results)).toEqual([["execution", true, "Wrote site/index.html"]]);
    expect(n.read("site/index.html")).not.toBeNull();
  });

  const filePlans: [string, unknown, string][] = [
    ["a bare page name", ["landing.html"], "landing.html"],
    ["an .htm page", ["Page.HTM"], "Page.HTM"],
    ["package.json", ["package.json"], "index.html"],
    ["a source file in a folder", ["src/main.ts"], "index.html"],
    ["a page in a folder", ["pages/a.html"], "index.html"],
    ["a page with a backslash", ["pages\\a.html"], "index.html"],
    ["a page outside the project", ["../a.html"], "index.html"],
    ["a drive path", ["C:a.html"], "index.html"],
    ["an empty list", [], "index.html"],
    ["not a list", "a.html", "index.html"],
    ["a name that is not text", [7], "index.html"],
  ];
  it.each(filePlans)("takes the scaffold's file name only when it is a bare page name: %s", async (_name, filePlan, written) => {
    const { n, run } = setup({ proxy: templateService({ filePlan }) });
    n.put("package.json", '{"name":"mine"}');
    n.put("src/main.ts", "export {};\n");
    const results = await run(plan(template()));
    expect(summary(results)).toEqual([["execution", true, `Wrote ${written}`]]);
    expect(n.read("package.json")).toBe('{"name":"mine"}');
    expect(n.read("src/main.ts")).toBe("export {};\n");
  });

  it("writes index.html when the scaffold call fails", async () => {
    const { n, run } = setup({ proxy: templateService({ scaffoldFails: true }) });
    const results = await run(plan(template()));
    expect(summary(results)).toEqual([["execution", true, "Wrote index.html"]]);
    expect(results[0].raw).toMatchObject({ scaffold: null });
    expect(n.read("index.html")).not.toBeNull();
  });

  const unusable: [string, { html?: string; success?: boolean }][] = [
    ["a blank page", { html: "  \n" }],
    ["success false", { success: false }],
  ];
  it.each(unusable)("writes nothing for %s", async (_name, reply) => {
    const { n, run } = setup({ proxy: templateService(reply), stabilize: pass });
    const results = await run(plan(template(), stabilize()));
    expect(summary(results)).toEqual([["execution", false, "Template service returned no usable HTML. No files were written."]]);
    expect(n.read("index.html")).toBeNull();
    expect(n.calls.some((c) => c.cmd === "write_workspace_file")).toBe(false);
  });

  it("fails the step with the service's words when the match call fails", async () => {
    const { run } = setup({ proxy: () => ({ ok: false, status: 503, body: '{"detail":"down"}' }) });
    expect(summary(await run(plan(template())))).toEqual([["execution", false, "down"]]);
  });

  it("deletes a new page again when the validation fails", async () => {
    const { n, run } = setup({ stabilize: fail });
    const results = await run(plan(template(), stabilize()));
    expect(summary(results)).toEqual([
      ["execution", true, "Wrote index.html"],
      ["stabilization", false, "Project has no package.json; nothing to validate."],
      ["execution", true, "Transaction rolled back 1 changed file(s)."],
    ]);
    expect(results[2].raw).toEqual({ rolledBack: true, changedFiles: ["index.html"] });
    expect(n.read("index.html")).toBeNull();
  });

  it("restores an existing page when the validation fails", async () => {
    const { n, run } = setup({ stabilize: fail });
    n.put("index.html", "<html><body>before</body></html>\n");
    const results = await run(plan(template(), stabilize()));
    expect(results.at(-1)?.output).toBe("Transaction rolled back 1 changed file(s).");
    expect(n.read("index.html")).toBe("<html><body>before</body></html>\n");
  });

  it("restores the text from before the plan after two changes to one file, and the files in reverse order", async () => {
    const { n, run } = setup({ stabilize: fail });
    const before = "function a() { return 1; }\nfunction b() { return 2; }\n";
    n.put("src/app.js", before);
    const results = await run(
      plan(
        ast({ file_path: "./src/app.js", target_node: "a", code_payload: "return 10;" }),
        ast({ file_path: "src\\app.js", target_node: "function:b", code_payload: "return 20;" }),
        template(),
        stabilize(),
      ),
    );
    expect(summary(results)).toEqual([
      ["execution", true, "Local AST REPLACE_BODY applied to src/app.js"],
      ["execution", true, "Local AST REPLACE_BODY applied to src/app.js"],
      ["execution", true, "Wrote index.html"],
      ["stabilization", false, "Project has no package.json; nothing to validate."],
      ["execution", true, "Transaction rolled back 2 changed file(s)."],
    ]);
    expect(results.at(-1)?.raw).toEqual({ rolledBack: true, changedFiles: ["src/app.js", "index.html"] });
    expect(n.read("src/app.js")).toBe(before);
    expect(n.read("index.html")).toBeNull();
    const undo = n.calls.slice(n.calls.findIndex((c) => c.cmd === "run_workspace_stabilize_sandbox_cmd") + 1);
    expect(undo.map((c) => [c.cmd, c.args.relativePath ?? (c.args.payload as { relativePath: string }).relativePath])).toEqual([
      ["delete_workspace_file", "index.html"],
      ["write_workspace_file", "src/app.js"],
    ]);
  });

  it("runs the steps by sequence and starts none after a failure", async () => {
    const { n, run } = setup({ stabilize: pass });
    n.put("a.js", "function a() { return 1; }\n");
    n.put("b.js", "function b() { return 1; }\n");
    const first = { ...ast({ file_path: "a.js", target_node: "missing", code_payload: "return 0;" }), sequence: 1 };
    const later = { ...ast({ file_path: "b.js", target_node: "b", code_payload: "return 0;" }), sequence: 2 };
    const results = await run(plan(later, first));
    expect(summary(results)).toEqual([["execution", false, "Local AST REPLACE_BODY made no changes in a.js"]]);
    expect(n.read("b.js")).toBe("function b() { return 1; }\n");
    expect(n.calls.some((c) => c.cmd === "run_workspace_stabilize_sandbox_cmd")).toBe(false);
  });

  it("applies the other operations through the same guarded write", async () => {
    const { n, run } = setup({ stabilize: pass });
    n.put("package.json", '{\n  "name": "app"\n}\n');
    n.put("src/main.ts", "export const x = 1;\n");
    const results = await run(
      plan(
        ast({ file_path: "package.json", operation: "APPEND_PROPERTY", target_node: "package", code_payload: "private=true" }),
        ast({ file_path: "src/main.ts", operation: "ADD_IMPORT", code_payload: "import './polyfill';" }),
      ),
    );
    expect(summary(results)).toEqual([
      ["execution", true, "Local AST APPEND_PROPERTY applied to package.json"],
      ["execution", true, "Local AST ADD_IMPORT applied to src/main.ts"],
    ]);
    expect(n.read("package.json")).toBe('{\n  "name": "app",\n  "private": true\n}\n');
    expect(n.read("src/main.ts")).toBe("\nimport './polyfill';\nexport const x = 1;\n");
  });

  it("fails an AST step on a file it cannot read with the command's message", async () => {
    const { run } = setup();
    const results = await run(plan(ast({ file_path: "src/none.ts", target_node: "a", code_payload: "x;" })));
    expect(results).toHaveLength(1);
    expect(results[0].success).toBe(false);
    expect(results[0].error).toMatch(/^File not found: .*src\/none\.ts$/);
  });

  it("reports the path of a file it could not restore", async () => {
    const { n, run } = setup({
      stabilize: () => {
        // Something put a folder where the new page was; deleting it must fail.
        rmSync(n.path("index.html"));
        n.put("index.html/keep.txt", "x");
        return fail();
      },
    });
    n.put("src/app.js", "function a() { return 1; }\n");
    const results = await run(plan(ast({ file_path: "src/app.js", target_node: "a", code_payload: "return 2;" }), template({ target_dir: "." }), stabilize()));
    const last = results.at(-1)!;
    expect(last.success).toBe(false);
    expect(last.error).toBe("Rollback incomplete:\nindex.html: Refusing to delete a non-file workspace path");
    expect(last.raw).toEqual({ rolledBack: false, changedFiles: ["src/app.js", "index.html"] });
    expect(n.read("src/app.js")).toBe("function a() { return 1; }\n");
  });

  it("writes nothing when the file a step would change cannot be read for its snapshot", async () => {
    const { n, run } = setup({ proxy: templateService({ filePlan: ["legacy.html"] }), stabilize: pass });
    const latin1 = Buffer.from([0x3c, 0x70, 0x3e, 0xe9, 0x74, 0xe9, 0x3c, 0x2f, 0x70, 0x3e]);
    n.put("legacy.html", latin1);
    const results = await run(plan(template(), stabilize()));
    expect(summary(results)).toEqual([["execution", false, "stream did not contain valid UTF-8"]]);
    expect(n.calls.some((c) => c.cmd === "write_workspace_file" || c.cmd === "delete_workspace_file")).toBe(false);
    expect(Buffer.compare(readFileSync(n.path("legacy.html")), latin1)).toBe(0);
  });

  it("fails the validation step and rolls back while the validation command is missing", async () => {
    const { n, run } = setup();
    const results = await run(plan(template(), stabilize()));
    expect(summary(results)).toEqual([
      ["execution", true, "Wrote index.html"],
      ["execution", false, "Command run_workspace_stabilize_sandbox_cmd not found"],
      ["execution", true, "Transaction rolled back 1 changed file(s)."],
    ]);
    expect(n.read("index.html")).toBeNull();
  });

  it("lists the diagnostics it finds under the validation output", async () => {
    const output = "$ npm run typecheck\nsrc/a.ts(3,7): error TS2304: Cannot find name 'x'.\nlib/b.jsx:10:2: Unexpected token\ndone";
    const { run } = setup({ stabilize: () => ({ success: false, output }) });
    const [result] = await run(plan(stabilize()));
    expect(result.output).toBe(`${output}\n\n--- Parsed diagnostics ---\nsrc/a.ts:3 Cannot find name 'x'.\nlib/b.jsx:10 Unexpected token`);
    expect(result.error).toBe(output);
    expect(result.raw).toEqual({
      diagnostics: [
        { file: "src/a.ts", line: 3, message: "Cannot find name 'x'." },
        { file: "lib/b.jsx", line: 10, message: "Unexpected token" },
      ],
    });
  });
});

describe("parseDiagnostics", () => {
  const cases: [string, string, { file: string; line: number; message: string }[]][] = [
    ["the TypeScript form", "src/a.ts(3,7): error TS2304: Cannot find name 'x'.", [{ file: "src/a.ts", line: 3, message: "Cannot find name 'x'." }]],
    ["the compact form", "src/App.tsx:12:5: 'React' is unused", [{ file: "src/App.tsx", line: 12, message: "'React' is unused" }]],
    ["CRLF lines and an indented path", "  src/x.js:1:1:  bad\r\n", [{ file: "src/x.js", line: 1, message: "bad" }]],
    ["a warning in TypeScript form", "src/a.ts(3,7): warning TS1: w", []],
    ["another extension", "src/a.py:3:1: bad", []],
    ["no column", "src/a.ts:3: bad", []],
  ];
  it.each(cases)("%s", (_name, text, expected) => {
    expect(parseDiagnostics(text)).toEqual(expected);
  });

  it("keeps the first ten", () => {
    const text = Array.from({ length: 11 }, (_, i) => `src/a.ts(${i + 1},1): error TS2304: m${i + 1}`).join("\n");
    const found = parseDiagnostics(text);
    expect(found).toHaveLength(10);
    expect(found.at(-1)).toEqual({ file: "src/a.ts", line: 10, message: "m10" });
  });
});

describe("formatStepResults", () => {
  it("numbers the results with their layer, outcome and text", () => {
    const p = plan(stabilize());
    expect(
      formatStepResults([
        { payload: p, layer: "execution", success: true, output: "  Wrote index.html\n" },
        { payload: p, layer: "stabilization", success: false, error: "broken" },
        { payload: p, layer: "execution", success: true },
      ]),
    ).toBe("[1] EXECUTION — OK\nWrote index.html\n\n[2] STABILIZATION — FAIL\nbroken\n\n[3] EXECUTION — OK");
  });
});
