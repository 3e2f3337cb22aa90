// @vitest-environment node
import { afterEach, describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import {
  architectPlan,
  buildFallbackPlan,
  extractTemplateVariables,
  isOrvikPrompt,
  matchTemplateByTags,
  PlanApplication,
  planOnly,
  preparePlan,
  projectHasContent,
  repairPlan,
  scanProjectMetadata,
  type PlanRequest,
  type ProjectMetadata,
} from "./planner";
import type { PlanContext } from "./executor";
import type { OrvikExecutionPayload } from "./planFormat";
import { fakeNative, json, type FakeNative, type ProxyCall, type ProxyHandler } from "./testing/fakeNative";

let native: FakeNative | null = null;
afterEach(() => {
  native?.cleanup();
  native = null;
});

const SKYREL = "https://skyrel.quelmaris.example";
const TEMPLATES = "https://tarsk.quelmaris.example/api/template-service";

function project(files: Record<string, string>, proxy?: ProxyHandler) {
  const n = (native = fakeNative({ proxy }));
  for (const [path, content] of Object.entries(files)) n.put(path, content);
  return n;
}

const context = (n: FakeNative, userPrompt: string, token: string | null): PlanContext => ({
  skyrelUrl: SKYREL,
  templateUrl: TEMPLATES,
  token,
  workspaceRoot: n.root,
  userPrompt,
});

const EXPRESS_APP = {
  "package.json": '{"dependencies":{"express":"4.21.0"},"devDependencies":{"react":"19.2.7"}}',
  "server.js": 'const express = require("express");\nconst routes = require( "./src/routes/login" );\nexpress().listen(3000);\n',
  "src/routes/login.js": 'import { Router } from "express";\nimport * as z from \'zod\';\nexport function login() {}\nexport class Session {}\n',
  "node_modules/express/index.js": "module.exports = function express() {};\n",
  "README.md": "# app\n",
};

const EXPRESS_SCAN: ProjectMetadata = {
  framework: "Express",
  target_files: ["src/routes/login.js"],
  files_matched: ["src/routes/login.js"],
  symbols_extracted: 4,
  dependency_graph: { file_count: 3, imports: { "src/routes/login.js": ["express", "zod"] }, entrypoints: ["server.js"] },
};

describe("scanProjectMetadata", () => {
  it("reads an Express app", async () => {
    const n = project(EXPRESS_APP);
    expect(await scanProjectMetadata(n.invoke, n.root, "fix the login route in express")).toEqual(EXPRESS_SCAN);
    const read = n.calls.filter((c) => c.cmd === "read_workspace_file").map((c) => c.args.relativePath);
    expect(read).toEqual(["src/routes/login.js", "package.json"]);
  });

  it("reads a Next app, its Python and Go neighbours and their imports", async () => {
    const n = project({
      "package.json": '{"dependencies":{"react":"19.2.7","next":"15.0.0","express":"4"}}',
      "pages/index.tsx": "export default function Home() { return null; }\n",
      "src/app.tsx": 'import React from "react";\nimport Link from "next/link";\nconst x = require("lodash");\n',
      "src/index.py": "import os\nfrom flask import Flask\n  import sys\nx = 'import json'\n",
      "tools/main.go": "package main\n",
      "notes.txt": "",
    });
    // No word of the request is in a path, so the first files are the targets.
    const scan = await scanProjectMetadata(n.invoke, n.root, "add a chart");
    expect(scan).toEqual({
      framework: "Next.js",
      target_files: ["pages/index.tsx", "src/app.tsx", "src/index.py", "tools/main.go", "package.json"],
      files_matched: [],
      symbols_extracted: 2,
      dependency_graph: {
        file_count: 5,
        imports: {
          "pages/index.tsx": [],
          "src/app.tsx": ["react", "next/link", "lodash"],
          "src/index.py": ["os", "flask", "sys"],
          "tools/main.go": [],
          "package.json": [],
        },
        entrypoints: ["src/app.tsx", "src/index.py"],
      },
    });
  });

  it("stops four folders below the project", async () => {
    const n = project({ "a/b/c/d/four.ts": "", "a/b/c/d/e/five.ts": "", "top.ts": "" });
    const scan = (await scanProjectMetadata(n.invoke, n.root, "x"))!;
    expect(scan.target_files).toEqual(["a/b/c/d/four.ts", "top.ts"]);
    expect(scan.framework).toBe("Unknown");
  });

  it("stops a folder at 120 entries, counting a sub-folder's list whole", async () => {
    const files: Record<string, string> = {};
    for (let i = 0; i < 100; i++) files[`lib/m${String(i).padStart(3, "0")}.js`] = "";
    for (let i = 0; i < 150; i++) files[`r${String(i).padStart(3, "0")}.ts`] = "";
    const n = project(files);
    const scan = (await scanProjectMetadata(n.invoke, n.root, "x"))!;
    expect(scan.dependency_graph.file_count).toBe(120);
    expect(scan.target_files).toEqual(Array.from({ length: 8 }, (_, i) => `lib/m00${i}.js`));
  });

  it("gives null when the project cannot be listed", async () => {
    const n = project({});
    expect(await scanProjectMetadata(n.invoke, `${n.root}/missing`, "x")).toBeNull();
  });
});

describe("projectHasContent", () => {
  it("counts a folder with only .git and .quelmaris as empty", async () => {
    const n = project({ ".git/HEAD": "ref", ".quelmaris/state.json": "{}" });
    await expect(projectHasContent(n.invoke, n.root)).resolves.toBe(false);
    n.put("Thumbs.db", "");
    await expect(projectHasContent(n.invoke, n.root)).resolves.toBe(false);
    n.put("index.html", "");
    await expect(projectHasContent(n.invoke, n.root)).resolves.toBe(true);
  });

  it("refuses a folder that is not a project root", async () => {
    const n = project({ "file.txt": "" });
    await expect(projectHasContent(n.invoke, n.path("file.txt"))).rejects.toBe("Choose an existing project folder first.");
    await expect(projectHasContent(n.invoke, "relative/path")).rejects.toBe("Choose an existing project folder first.");
  });
});

describe("keyword rules", () => {
  const request = (userPrompt: string, isExistingProject = false): PlanRequest => ({
    userPrompt,
    workspaceRoot: "/p",
    isExistingProject,
    astMetadata: null,
    templateMatch: null,
  });
  const types: [string, boolean, string][] = [
    ["fix the login bug", false, "BROWNFIELD"],
    ["create a landing page", false, "GREENFIELD"],
    ["create a landing page", true, "BROWNFIELD"],
    ["improve my app styling", false, "BROWNFIELD"],
    ["improve my apple styling", false, "GREENFIELD"],
    ["a shop from scratch", true, "BROWNFIELD"],
    ["port this to next.js", false, "BROWNFIELD"],
    ["read next.json please", false, "GREENFIELD"],
    ["prefix handling", false, "GREENFIELD"],
  ];
  it.each(types)("%j (existing %s) plans %s", (text, existing, type) => {
    expect(buildFallbackPlan(request(text, existing)).workspace_type).toBe(type);
  });

  const routing: [string, boolean][] = [
    ["fix it", false],
    ["   fix it    ", false],
    ["@quelmaris-orvik:{} fix the login bug", false],
    ["please fix the login bug", true],
    ["add stripe checkout to the shop", true],
    ["start building from scratch", false],
    ["tell me a joke about cats", false],
    ["make the hello text larger", true],
    ["is next.js faster than remix", true],
  ];
  it.each(routing)("isOrvikPrompt(%j) is %s", (text, expected) => {
    expect(isOrvikPrompt(text)).toBe(expected);
  });

  const tags: [string, string | null][] = [
    ["a restaurant booking site", "restaurant-booking"],
    ["help with homework", "real-estate-listing"],
    ["an arcade game", "html5-canvas-game-starter"],
    ["a session timeout screen", "auth-login-signup"],
    ["a product grid for shoes", "product-grid-shop-cyber"],
    ["a product-grid for shoes", "product-grid-shop-business"],
    ["a website for me", "hello-world-minimal"],
    ["tell me a joke", null],
  ];
  it.each(tags)("matchTemplateByTags(%j) is %s", (text, id) => {
    expect(matchTemplateByTags(text)?.id ?? null).toBe(id);
  });

  const variables: [string, Record<string, string>][] = [
    ["hello page, company: Acme Inc, title=Launch Day", { COMPANY_NAME: "Acme Inc", TITLE: "Launch Day" }],
    ["checkout with price_id = price_123abc for brand 'Zed'", { STRIPE_PRICE_ID: "price_123abc", COMPANY_NAME: "Quelmaris" }],
    ["checkout with Price-ID: p_9 for brand \"Zed\"", { STRIPE_PRICE_ID: "p_9" }],
    ["a restaurant booking for the project Blue Fin\nmore", { COMPANY_NAME: "Quelmaris", TAGLINE: "", TITLE: "Blue Fin" }],
  ];
  it.each(variables)("extractTemplateVariables(%j)", (text, expected) => {
    expect(extractTemplateVariables(text)).toMatchObject(expected);
  });

  it("takes paths named in the request, bare relative ones whole", () => {
    const plan = buildFallbackPlan(request("fix ./src/app.ts and src/util/x.tsx, then /srv/a.py; also ./src/app.ts again, not next.js"));
    expect(plan.analysis.target_files).toEqual(["./src/app.ts", "src/util/x.tsx", "/srv/a.py"]);
    expect(buildFallbackPlan(request("fix useAuthState in src/app.ts")).analysis.anchor_hint).toBe("useAuthState");
    expect(buildFallbackPlan(request("fix the bug in app.tsx please")).analysis.anchor_hint).toBe("app.tsx");
    expect(buildFallbackPlan(request("fix the bug")).analysis).not.toHaveProperty("anchor_hint");
  });

  it("builds a template step and a validation step for a new page", () => {
    const plan = buildFallbackPlan({ ...request("create a landing page for company: Acme"), templateMatch: { id: "saas-startup-hero", category: "landing-pages", confidence: 0.9 } });
    expect(plan).toEqual({
      workspace_type: "GREENFIELD",
      analysis: { detected_framework: "Unknown", target_files: [], template_match: "saas-startup-hero" },
      instructions: [
        {
          sequence: 1,
          engine: "CLI_TEMPLATE",
          command: "EXECUTE_TEMPLATE_INJECTION",
          payload: {
            template_id: "saas-startup-hero",
            target_dir: "./",
            variables: { TITLE: "Quelmaris Project", COMPANY_NAME: "Acme", TAGLINE: "" },
            code_payload: "create a landing page for company: Acme",
          },
        },
        { sequence: 2, engine: "STABILIZATION", command: "RUN_STABILIZATION_CHECK", payload: { file_path: "package.json" } },
      ],
    });
    expect(Object.keys(plan.instructions[0].payload.variables!)).toEqual(["TITLE", "COMPANY_NAME", "TAGLINE"]);
  });
});

const ARCHITECT = `# ROLE: QUELMARIS ORVIK CORE ORCHESTRATOR

## 1. ABSOLUTE INPUT PARSING BOUNDARY
Categorize the workspace:
- IS_GREENFIELD: new feature/project matching template database
- IS_BROWNFIELD: modifying/fixing existing repository

## 2. METADATA-DRIVEN ANALYSIS
Use ONLY the metadata tree provided. Never invent file paths.

## 3. STRUCTURAL OUTPUT SPECIFICATION
Output MUST be a single parsable JSON OrvikExecutionPayload object only.
No markdown. No prose outside JSON.

Schema:
{
  "workspace_type": "GREENFIELD | BROWNFIELD",
  "analysis": {
    "detected_framework": "string",
    "target_files": ["path"]
  },
  "instructions": [
    {
      "sequence": 1,
      "engine": "CLI_TEMPLATE | AST_TRANSFORMER | STABILIZATION",
      "command": "EXECUTE_TEMPLATE_INJECTION | EXECUTE_AST_MUTATION | RUN_STABILIZATION_CHECK",
      "payload": {
        "template_id": "string_or_null",
        "file_path": "string",
        "operation": "ADD_IMPORT | REPLACE_BODY | INJECT_WRAPPER | APPEND_PROPERTY | INSERT_BEFORE",
        "target_node": "string",
        "variables": {},
        "code_payload": "string"
      }
    }
  ]
}`;

const SERVICE_PLAN = {
  workspace_type: "BROWNFIELD",
  analysis: { detected_framework: "Express", target_files: ["src/routes/login.js"] },
  instructions: [
    {
      sequence: 1,
      engine: "AST_TRANSFORMER",
      command: "EXECUTE_AST_MUTATION",
      payload: { file_path: "src/routes/login.js", operation: "REPLACE_BODY", target_node: "login", code_payload: "return true;" },
    },
  ],
};

describe("architectPlan and preparePlan", () => {
  const skyrel = (reply: (call: ProxyCall) => ReturnType<ProxyHandler>): ProxyHandler => (call) => {
    if (call.url === `${SKYREL}/api/skyrel/process`) return reply(call);
    throw `unexpected ${call.url}`;
  };

  it("sends the architect prompt with the scan and the local plan, and takes a valid plan out of prose", async () => {
    const n = project(EXPRESS_APP, skyrel(() => json(200, { result: `Sure! Here it is:\n${JSON.stringify(SERVICE_PLAN)}\nGood luck!` })));
    const { payload, payloadJson } = await preparePlan(context(n, "fix the login route in express", "tok"), n.invoke);
    expect(payload).toEqual(SERVICE_PLAN);
    expect(payloadJson).toBe(JSON.stringify(SERVICE_PLAN, null, 2));
    const [call] = n.proxyCalls;
    expect(call.token).toBe("tok");
    const body = JSON.parse(call.body!);
    expect(Object.keys(body)).toEqual(["request", "context", "execution_mode"]);
    expect(body.context).toEqual({ project_path: n.root });
    const fallback =
      '{"workspace_type":"BROWNFIELD","analysis":{"detected_framework":"Express","target_files":["src/routes/login.js"],' +
      '"metadata_summary":"AST symbols: 4 · deps: 3 files · framework: Express","dependency_graph":{"file_count":3,' +
      '"imports":{"src/routes/login.js":["express","zod"]},"entrypoints":["server.js"]}},"instructions":[]}';
    expect(body.request).toBe(
      `${ARCHITECT}\n\nUSER PROMPT:\nfix the login route in express\n\nIS_EXISTING_PROJECT: true\n\nTEMPLATE_MATCH: none\n\n` +
        `AST_METADATA_TREE:\n${JSON.stringify(EXPRESS_SCAN, null, 2)}\n\nFALLBACK_PAYLOAD (use as base, refine only):\n${fallback}`,
    );
  });

  it("cuts the project scan in the prompt to 4,000 characters", async () => {
    const files: Record<string, string> = { "package.json": "{}" };
    for (let i = 0; i < 60; i++) files[`src/components/widget-with-a-long-name-${i}.tsx`] = "export {};\n";
    const n = project(files, skyrel(() => json(200, {})));
    await preparePlan(context(n, "fix the widget", "tok"), n.invoke);
    const prompt = JSON.parse(n.proxyCalls[0].body!).request as string;
    const tree = prompt.slice(prompt.indexOf("AST_METADATA_TREE:\n") + 19, prompt.indexOf("\n\nFALLBACK_PAYLOAD"));
    expect(tree).toHaveLength(4000);
  });

  const replies: [string, ReturnType<ProxyHandler>, "service" | "fallback"][] = [
    ["a result object holding the plan", json(200, { result: SERVICE_PLAN }), "service"],
    ["an output text", json(200, { output: `plan: ${JSON.stringify(SERVICE_PLAN)}` }), "service"],
    ["a reply without instructions", json(200, { output: '{"workspace_type":"BROWNFIELD","analysis":{"target_files":[]}}' }), "fallback"],
    ["a plan the validator refuses", json(200, { result: JSON.stringify({ ...SERVICE_PLAN, analysis: { target_files: ["../x"] } }) }), "fallback"],
    ["a service error", json(401, { error: "expired" }), "fallback"],
    ["no JSON at all", json(200, "not json"), "fallback"],
  ];
  it.each(replies)("answers the %s with the %s plan", async (_name, reply, which) => {
    const n = project(EXPRESS_APP, skyrel(() => reply));
    const req: PlanRequest = { userPrompt: "fix the login route", workspaceRoot: n.root, isExistingProject: true, astMetadata: EXPRESS_SCAN, templateMatch: null };
    const plan = await architectPlan(n.invoke, req, SKYREL, "tok");
    expect(plan).toEqual(which === "service" ? SERVICE_PLAN : buildFallbackPlan(req));
  });

  it("plans locally without a token, asking only the template service for an empty folder", async () => {
    const n = project({}, ({ url }) => (url.endsWith("/match") ? json(200, { template: { id: "saas-startup-hero", category: "landing-pages" }, confidence: 0.7 }) : json(500, {})));
    const result = await planOnly(context(n, "create a landing page", null), n.invoke);
    expect(result.payload.workspace_type).toBe("GREENFIELD");
    expect(result.payload.analysis.template_match).toBe("saas-startup-hero");
    expect(result.payload.instructions.map((s) => [s.engine, s.payload.template_id ?? s.payload.file_path])).toEqual([
      ["CLI_TEMPLATE", "saas-startup-hero"],
      ["STABILIZATION", "package.json"],
    ]);
    expect(result.summary).toBe("Plan ready: GREENFIELD · 2 instruction(s). No files changed.");
    expect(result).toMatchObject({ results: [], executed: false, payloadJson: JSON.stringify(result.payload, null, 2) });
    expect(n.proxyCalls.map((c) => [c.url, c.token, c.body])).toEqual([[`${TEMPLATES}/match`, null, '{"vision":"create a landing page"}']]);
    expect(n.calls.some((c) => c.cmd === "read_workspace_file")).toBe(false);
  });

  it("plans a bug fix in an empty folder as a change without steps", async () => {
    const n = project({ ".git/HEAD": "" }, () => json(200, {}));
    mkdirSync(n.path(".quelmaris"));
    const result = await planOnly(context(n, "fix the login bug", null), n.invoke);
    expect(result.payload).toEqual({ workspace_type: "BROWNFIELD", analysis: { detected_framework: "Unknown", target_files: [] }, instructions: [] });
    expect(result.summary).toBe("Plan ready: BROWNFIELD · 0 instruction(s). No files changed.");
  });

  it("ends planning with the template service's error", async () => {
    const n = project({}, () => ({ ok: false, status: 503, body: '{"detail":"down"}' }));
    await expect(preparePlan(context(n, "create a landing page", null), n.invoke)).rejects.toBe("down");
  });

  it("ends planning when the folder is not a project", async () => {
    const n = project({});
    await expect(preparePlan({ ...context(n, "create a landing page", null), workspaceRoot: `${n.root}/gone` }, n.invoke)).rejects.toBe(
      "Choose an existing project folder first.",
    );
  });
});

describe("repairPlan", () => {
  const failing = SERVICE_PLAN as OrvikExecutionPayload;
  const error = "src/routes/login.js:3:8: Unexpected token\nmore output";

  it("is null without a token, and asks nothing", async () => {
    const n = project({}, () => json(200, { result: JSON.stringify(SERVICE_PLAN) }));
    expect(await repairPlan(failing, error, context(n, "fix", null), n.invoke)).toBeNull();
    expect(n.proxyCalls).toHaveLength(0);
  });

  it("sends the repair prompt and takes the corrected plan", async () => {
    const fixed = { ...SERVICE_PLAN, instructions: [{ ...SERVICE_PLAN.instructions[0], payload: { ...SERVICE_PLAN.instructions[0].payload, code_payload: "return 1;" } }] };
    const n = project({}, () => json(200, { result: `fixed: ${JSON.stringify(fixed)}` }));
    expect(await repairPlan(failing, error, context(n, "fix", "tok"), n.invoke)).toEqual(fixed);
    expect(JSON.parse(n.proxyCalls[0].body!).request).toBe(
      "COMPILER ERROR REFLEX — output ONLY valid JSON OrvikExecutionPayload.\n\n" +
        "Fix the failed AST instruction properties only.\n\n" +
        'Diagnostics: [{"file":"src/routes/login.js","line":3,"message":"Unexpected token"}]\n\n' +
        `Failed instruction: ${JSON.stringify(SERVICE_PLAN.instructions[0])}\n\n` +
        `Error excerpt:\n${error}\n\n` +
        `Current payload:\n${JSON.stringify(SERVICE_PLAN)}`,
    );
  });

  const bad: [string, ReturnType<ProxyHandler>][] = [
    ["an output text only", json(200, { output: JSON.stringify(SERVICE_PLAN) })],
    ["an invalid plan", json(200, { result: '{"workspace_type":"BROWNFIELD"}' })],
    ["a failed call", json(500, {})],
  ];
  it.each(bad)("is null for %s", async (_name, reply) => {
    const n = project({}, () => reply);
    expect(await repairPlan(failing, "x".repeat(5000), context(n, "fix", "tok"), n.invoke)).toBeNull();
    expect(JSON.parse(n.proxyCalls[0].body!).request).toContain(`Error excerpt:\n${"x".repeat(2000)}\n\nCurrent payload:`);
  });

  it("is asked at most once per application", async () => {
    const n = project({}, () => json(200, { result: JSON.stringify(SERVICE_PLAN) }));
    const application = new PlanApplication();
    expect(await application.repair(failing, error, context(n, "fix", "tok"), n.invoke)).toEqual(SERVICE_PLAN);
    expect(await application.repair(failing, error, context(n, "fix", "tok"), n.invoke)).toBeNull();
    expect(n.proxyCalls).toHaveLength(1);
  });
});
