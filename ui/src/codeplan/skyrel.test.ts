// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import {
  browserCompatibilityRequest,
  renderServiceResult,
  scanWebSources,
  skyrelExecute,
  skyrelPreflight,
  skyrelProcess,
} from "./skyrel";
import { fakeNative, json, type FakeNative } from "./testing/fakeNative";

let native: FakeNative | null = null;
afterEach(() => {
  native?.cleanup();
  native = null;
});

const base = "https://skyrel.quelmaris.example";

describe("Skyrel client", () => {
  it("posts the documented bodies with the token", async () => {
    const n = (native = fakeNative({ proxy: () => json(200, { status: "ok" }) }));
    await skyrelPreflight(n.invoke, base, "tok", "route this", "/p");
    await skyrelProcess(n.invoke, base, "tok", "run this", "/p");
    await skyrelProcess(n.invoke, base, "tok", "no project", null);
    const request = browserCompatibilityRequest([{ path: "a.css", content: "a{}" }]);
    await skyrelExecute(n.invoke, base, "tok", request.module, request.payload, request.context);
    await skyrelExecute(n.invoke, base, "tok", "m", { x: 1 });
    expect(n.proxyCalls.map((c) => [c.method, c.url, c.token, c.body])).toEqual([
      ["POST", `${base}/api/skyrel/preflight`, "tok", '{"request":"route this","context":{"project_path":"/p"}}'],
      ["POST", `${base}/api/skyrel/process`, "tok", '{"request":"run this","context":{"project_path":"/p"},"execution_mode":"classic"}'],
      ["POST", `${base}/api/skyrel/process`, "tok", '{"request":"no project","context":{},"execution_mode":"classic"}'],
      [
        "POST",
        `${base}/api/skyrel/execute`,
        "tok",
        '{"module":"browser_compatibility_checker","payload":{"files":[{"path":"a.css","content":"a{}"}],' +
          '"targets":["chromium","firefox","webkit"]},"context":{"source":"quelmaris-drelvaunt"}}',
      ],
      ["POST", `${base}/api/skyrel/execute`, "tok", '{"module":"m","payload":{"x":1},"context":{}}'],
    ]);
  });

  const failures: [string, number, string, string, string][] = [
    ["a 401 with an error text", 401, '{"error":"Token expired — run quelmaris login"}', "Token expired — run quelmaris login", "Token expired — run quelmaris login"],
    ["a 500 without a body", 500, "", "Sky-Rel error (500)", "Sky-Rel execute error (500)"],
  ];
  it.each(failures)("fails on %s", async (_name, status, body, text, executeText) => {
    const n = (native = fakeNative({ proxy: () => ({ ok: false, status, body }) }));
    await expect(skyrelPreflight(n.invoke, base, "t", "r")).rejects.toBe(text);
    await expect(skyrelProcess(n.invoke, base, "t", "r")).rejects.toBe(text);
    await expect(skyrelExecute(n.invoke, base, "t", "m", {})).rejects.toBe(executeText);
  });
});

describe("renderServiceResult", () => {
  const html = "h".repeat(5000);
  const big = { result: { rows: "r".repeat(20_000) } };
  const cases: [string, unknown, string][] = [
    ["only html", { html }, "\n[HTML output 5000 chars — open in browser from project if saved]"],
    ["no known field", { foo: 1 }, '```json\n{\n  "foo": 1\n}\n```'],
    ["confidence as a percentage", { confidence: 0.873 }, "Confidence: 87%"],
    ["a nested result object", { result: { result: { a: 1 }, meta: 2 } }, '\n```json\n{\n  "a": 1\n}\n```'],
    ["a result object", { result: { a: [1] } }, '\n```json\n{\n  "a": [\n    1\n  ]\n}\n```'],
    [
      "every line in order",
      {
        markdown: "**md**",
        output: "out",
        result: "res",
        summary: "sum",
        processing_time: 12.6,
        confidence: 0.5,
        template: { name: "Shop", category: "ecommerce" },
        route: { module: "refactor", action: "plan" },
        module: "mod",
        task_id: "t1",
        status: "done",
      },
      [
        "Status: done",
        "Task: t1",
        "Module: mod",
        "Route module: refactor",
        "Action: plan",
        "Template: Shop",
        "Category: ecommerce",
        "Confidence: 50%",
        "Time: 13ms",
        "",
        "sum",
        "",
        "res",
        "",
        "out",
        "",
        "**md**",
      ].join("\n"),
    ],
    ["text route and template, time_ms first", { route: "r", template: "t", time_ms: 4, processing_time: 9 }, "Route: r\nTemplate: t\nTime: 4ms"],
    ["fields of other types", { status: 3, summary: null, confidence: "high" }, '```json\n{\n  "status": 3,\n  "summary": null,\n  "confidence": "high"\n}\n```'],
  ];
  it.each(cases)("%s", (_name, reply, expected) => {
    expect(renderServiceResult(reply)).toBe(expected);
  });

  it("cuts a large JSON fence to 12,000 characters", () => {
    const text = renderServiceResult(big);
    const inner = text.slice("\n```json\n".length, text.length - "\n```".length);
    expect(inner).toHaveLength(12_000);
    expect(JSON.stringify(big.result, null, 2).startsWith(inner)).toBe(true);
  });
});

describe("scanWebSources", () => {
  it("sends at most 120 files", async () => {
    const n = (native = fakeNative());
    for (let i = 0; i < 200; i++) n.put(`src/f${String(i).padStart(3, "0")}.ts`, "export {};\n");
    const files = await scanWebSources(n.invoke, n.root);
    expect(files).toHaveLength(120);
    expect(files[0]).toEqual({ path: "src/f000.ts", content: "export {};\n" });
    expect(files[119].path).toBe("src/f119.ts");
  });

  it("ends a folder at a file over the byte budget and goes on with later folders", async () => {
    const n = (native = fakeNative());
    n.put("a/bundle.js", "x".repeat(900_000));
    n.put("a/c.js", "c");
    n.put("a/inner/d.js", "d");
    n.put("b/e.js", "e");
    const files = await scanWebSources(n.invoke, n.root);
    expect(files.map((f) => f.path)).toEqual(["b/e.js"]);
  });

  it("counts the budget in UTF-8 bytes", async () => {
    const n = (native = fakeNative());
    n.put("a.js", "é".repeat(374_999));
    n.put("b.js", "bbb");
    n.put("c.js", "c");
    // 749,998 bytes (374,999 characters): three more pass the budget.
    expect((await scanWebSources(n.invoke, n.root)).map((f) => f.path)).toEqual(["a.js"]);
  });

  it("reads the web sources breadth first, leaving out skipped folders and other files", async () => {
    const n = (native = fakeNative());
    for (const path of [
      ".browserslistrc",
      "README.md",
      "index.html",
      "App.vue",
      "styles/Main.css",
      "styles/deep/x.scss",
      "src/app.tsx",
      "src/util.MJS",
      "node_modules/react/index.js",
      "dist/bundle.js",
      "coverage/lcov.js",
      "vendor/lib.js",
      "package.json",
      "image.png",
    ]) {
      n.put(path, path);
    }
    const files = await scanWebSources(n.invoke, n.root);
    expect(files.map((f) => f.path)).toEqual([
      ".browserslistrc",
      "App.vue",
      "index.html",
      "package.json",
      "src/app.tsx",
      "src/util.MJS",
      "styles/Main.css",
    ]);
    const read = n.calls.filter((c) => c.cmd === "read_workspace_file").map((c) => c.args.relativePath as string);
    expect(read.some((p) => /node_modules|dist|coverage|vendor|README/.test(p))).toBe(false);
    expect(n.calls.filter((c) => c.cmd === "list_directory").every((c) => c.args.limit === 500)).toBe(true);
  });

  it("follows sub-folders down to depth 8 and no further", async () => {
    const n = (native = fakeNative());
    const deep = (depth: number) => Array.from({ length: depth }, (_, i) => `d${i + 1}`).join("/");
    n.put(`${deep(8)}/eight.js`, "8");
    n.put(`${deep(9)}/nine.js`, "9");
    expect((await scanWebSources(n.invoke, n.root)).map((f) => f.path)).toEqual([`${deep(8)}/eight.js`]);
  });
});
