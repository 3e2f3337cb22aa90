// The front end's layers, top to bottom. A module imports only from its own
// layer or the ones below it, and no chain of imports comes back to where it
// started:
//
//   app       main.tsx and app/: the composition root, the one place that knows
//             every feature; it hands pages, Settings blocks and tool tabs to
//             the shell through the registry in shell/contributions.tsx
//   features  one folder per page group; features may use each other
//   shell     shell/ (frame, store, bridge, navigation), widgets/, layout/:
//             knows no feature, draws what the registry gives it
//   lib       lib/: the library wrappers and the pure state logic the store
//             and the features share (presets, agent runs, text measures)
//   types     types/: the records the native side sends and takes
//
// Test support (src/test/, testing.ts(x) and testing/ folders, *.test.*) may
// import anything; no product module imports it.
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const layerOrder = ["types", "lib", "shell", "features", "app"] as const;
type Layer = (typeof layerOrder)[number] | "test";

const layerRoots: ReadonlyArray<[string, Layer]> = [
  ["main.tsx", "app"],
  ["app/", "app"],
  ["assistant/", "features"],
  ["campaigns/", "features"],
  ["codeplan/", "features"],
  ["deck/", "features"],
  ["ecosystem/", "features"],
  ["home/", "features"],
  ["media/", "features"],
  ["services/", "features"],
  ["settings/", "features"],
  ["terminal/", "features"],
  ["workspace/", "features"],
  ["shell/", "shell"],
  ["widgets/", "shell"],
  ["layout/", "shell"],
  ["lib/", "lib"],
  ["types/", "types"],
  ["test/", "test"],
];

const sourceFile = /\.(ts|tsx)$/;

export function layerOf(file: string): Layer | undefined {
  const base = path.posix.basename(file);
  if (/\.test\.tsx?$/.test(base) || /^testing\.tsx?$/.test(base) || file.split("/").includes("testing")) return "test";
  return layerRoots.find(([root]) => (root.endsWith("/") ? file.startsWith(root) : file === root))?.[1];
}

/** Every relative module a source text names: static imports, re-exports and import(). */
export function importedSpecifiers(text: string): string[] {
  return ts
    .preProcessFile(text, true, true)
    .importedFiles.map((f) => f.fileName)
    .filter((name) => name.startsWith("./") || name.startsWith("../"));
}

/** The file a relative specifier names, or undefined when it is no source file of the tree. */
export function resolveSpecifier(from: string, specifier: string, files: ReadonlySet<string>): string | undefined {
  const target = path.posix.normalize(path.posix.join(path.posix.dirname(from), specifier));
  const candidates = [target, `${target}.ts`, `${target}.tsx`, `${target}/index.ts`, `${target}/index.tsx`];
  return candidates.find((c) => files.has(c));
}

export type ImportGraph = ReadonlyMap<string, readonly string[]>;

/** The faults of a graph: imports that climb a layer, product modules using test support, cycles. */
export function layeringFaults(graph: ImportGraph): string[] {
  const faults: string[] = [];
  for (const [from, targets] of graph) {
    const fromLayer = layerOf(from);
    if (!fromLayer) {
      faults.push(`${from} belongs to no layer`);
      continue;
    }
    for (const to of targets) {
      const toLayer = layerOf(to);
      if (!toLayer || fromLayer === "test") continue;
      if (toLayer === "test") faults.push(`${from} -> ${to}: a product module imports test support`);
      else if (layerOrder.indexOf(toLayer) > layerOrder.indexOf(fromLayer))
        faults.push(`${from} -> ${to}: ${fromLayer} imports from ${toLayer}, a higher layer`);
    }
  }
  // Depth-first walk; a grey node met again closes a cycle, named by its path.
  const state = new Map<string, "grey" | "black">();
  const stack: string[] = [];
  const seen = new Set<string>();
  const visit = (node: string) => {
    state.set(node, "grey");
    stack.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === "grey") {
        const cycle = [...stack.slice(stack.indexOf(next)), next];
        const key = [...cycle.slice(0, -1)].sort().join(" ");
        if (!seen.has(key)) {
          seen.add(key);
          faults.push(`cycle: ${cycle.join(" -> ")}`);
        }
      } else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(node, "black");
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return faults;
}

function sourceFiles(root: string, dir = ""): string[] {
  return readdirSync(path.join(root, dir)).flatMap((name) => {
    const rel = dir ? `${dir}/${name}` : name;
    if (statSync(path.join(root, rel)).isDirectory()) return sourceFiles(root, rel);
    return sourceFile.test(name) ? [rel] : [];
  });
}

export function importGraphOf(root: string): { graph: ImportGraph; unresolved: string[] } {
  const files = sourceFiles(root);
  const known = new Set(files);
  const unresolved: string[] = [];
  const graph = new Map<string, string[]>();
  for (const file of files) {
    const targets: string[] = [];
    for (const specifier of importedSpecifiers(readFileSync(path.join(root, file), "utf8"))) {
      const target = resolveSpecifier(file, specifier, known);
      if (target) targets.push(target);
      else if (!/\.(css|json|svg|png)$/.test(specifier)) unresolved.push(`${file} -> ${specifier}`);
    }
    graph.set(file, targets);
  }
  return { graph, unresolved };
}

describe("the layering check", () => {
  it("reads static imports, re-exports and dynamic imports, and no bare package names", () => {
    const text = [
      'import { a } from "./a";',
      'import type { B } from "../lib/b";',
      'export { c } from "./c";',
      'export * from "./d";',
      'const e = await import("./e");',
      'import "./side-effect";',
      'import React from "react";',
      '// import { x } from "./commented";',
    ].join("\n");
    expect(importedSpecifiers(text).sort()).toEqual(["../lib/b", "./a", "./c", "./d", "./e", "./side-effect"]);
  });

  it("resolves a specifier to a file, an index file, or nothing", () => {
    const files = new Set(["shell/store.ts", "deck/Sidebar.tsx", "codeplan/index.ts"]);
    const cases: Array<[string, string, string | undefined]> = [
      ["deck/Sidebar.tsx", "../shell/store", "shell/store.ts"],
      ["shell/store.ts", "../deck/Sidebar", "deck/Sidebar.tsx"],
      ["deck/Sidebar.tsx", "../codeplan", "codeplan/index.ts"],
      ["deck/Sidebar.tsx", "./missing", undefined],
    ];
    for (const [from, specifier, expected] of cases) expect(resolveSpecifier(from, specifier, files)).toBe(expected);
  });

  it("names each climbing import, each use of test support and each cycle", () => {
    const cases: Array<[string, Record<string, string[]>, string[]]> = [
      ["downward only", { "app/root.tsx": ["deck/Deck.tsx"], "deck/Deck.tsx": ["shell/store.ts"], "shell/store.ts": ["lib/v4.ts"], "lib/v4.ts": ["types/records.ts"], "types/records.ts": [] }, []],
      ["same layer", { "deck/Deck.tsx": ["media/Tools.tsx"], "media/Tools.tsx": [] }, []],
      ["shell to feature", { "shell/store.ts": ["deck/v4.ts"], "deck/v4.ts": [] }, ["shell/store.ts -> deck/v4.ts: shell imports from features, a higher layer"]],
      ["lib to shell", { "lib/presets.ts": ["shell/uuid.ts"], "shell/uuid.ts": [] }, ["lib/presets.ts -> shell/uuid.ts: lib imports from shell, a higher layer"]],
      ["feature to app", { "deck/Deck.tsx": ["main.tsx"], "main.tsx": [] }, ["deck/Deck.tsx -> main.tsx: features imports from app, a higher layer"]],
      ["product to test support", { "deck/Deck.tsx": ["test/bridge.ts"], "test/bridge.ts": [] }, ["deck/Deck.tsx -> test/bridge.ts: a product module imports test support"]],
      ["a test may import anything", { "shell/store.test.ts": ["app/root.tsx", "test/bridge.ts"], "app/root.tsx": [], "test/bridge.ts": [] }, []],
      ["a module in no layer", { "stray.ts": [] }, ["stray.ts belongs to no layer"]],
      ["two-module cycle", { "terminal/fit.ts": ["terminal/pane.ts"], "terminal/pane.ts": ["terminal/fit.ts"] }, ["cycle: terminal/fit.ts -> terminal/pane.ts -> terminal/fit.ts"]],
      [
        "three-module cycle across features",
        { "deck/a.tsx": ["settings/b.tsx"], "settings/b.tsx": ["media/c.tsx"], "media/c.tsx": ["deck/a.tsx"] },
        ["cycle: deck/a.tsx -> settings/b.tsx -> media/c.tsx -> deck/a.tsx"],
      ],
    ];
    for (const [name, edges, expected] of cases) {
      expect(layeringFaults(new Map(Object.entries(edges))), name).toEqual(expected);
    }
  });
});

describe("the front end's imports", () => {
  const { graph, unresolved } = importGraphOf(path.resolve(__dirname));

  it("all resolve to files of the tree", () => {
    expect(unresolved).toEqual([]);
    expect(graph.size).toBeGreaterThan(100);
  });

  it("run downward only and in no circle", () => {
    expect(layeringFaults(graph)).toEqual([]);
  });
});
