// The front end's layers, top to bottom. A module imports only from its own
// layer or the ones below it, and no chain of imports comes back to where it
// started:
//
//   app       main.tsx and app/: the composition root, the one place that knows
//             every feature; it hands pages, Settings blocks and tool tabs to
//             the shell through the registry in shell/contributions.tsx, and
//             the features' store slices to the shell's store (app/store.ts)
//   features  one folder per page group; a feature uses only the ones after it
//             in the folder order below
//   shell     shell/ (frame, store, bridge, navigation), widgets/, layout/:
//             knows no feature, draws what the registry gives it
//   lib       lib/: the library wrappers and the pure state logic the store
//             and the features share (presets, agent runs, text measures)
//   types     types/: the records the native side sends and takes
//
// Test support (src/test/, testing.ts(x) and testing/ folders, *.test.*) may
// import anything; no product module imports it.
//
// Inside the layers the folders stand in one fixed order too (folderOrder
// below): a folder imports only from itself and the folders after it. A list
// rather than "any graph without a circle": an acyclic check lets every new
// edge in until one closes a loop, far from the change that made it likely,
// and nobody can read the direction off it; a list states the direction in one
// place, so an edge against it fails at once and moving a folder is a visible
// change of this file. Features that must meet (the deck's panes and the pages
// that brief the Main Agent) meet in a folder below both of them.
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

// Top to bottom. Each folder's layer is the same as or below the one before it.
export const folderOrder = [
  "app",
  "settings",
  "ecosystem",
  "assistant",
  "deck",
  "media",
  "codeplan",
  "workspace",
  "terminal",
  "home",
  "campaigns",
  "services",
  "shell",
  "widgets",
  "layout",
  "lib",
  "types",
] as const;

/** The folder a module belongs to; main.tsx is part of the composition root. */
export function folderOf(file: string): string {
  if (file === "main.tsx") return "app";
  return file.includes("/") ? file.slice(0, file.indexOf("/")) : file;
}

/** Imports between product modules that run against the folder order, and folders the order lacks. */
export function folderFaults(graph: ImportGraph): string[] {
  const faults: string[] = [];
  const rank = (folder: string) => (folderOrder as readonly string[]).indexOf(folder);
  const unplaced = new Set<string>();
  for (const [from, targets] of graph) {
    if (layerOf(from) === "test") continue;
    const fromFolder = folderOf(from);
    if (rank(fromFolder) < 0) {
      unplaced.add(fromFolder);
      continue;
    }
    for (const to of targets) {
      const toFolder = folderOf(to);
      if (layerOf(to) === "test" || toFolder === fromFolder || rank(toFolder) < 0) continue;
      if (rank(toFolder) < rank(fromFolder))
        faults.push(`${from} -> ${to}: folder ${fromFolder} imports from ${toFolder}, a folder above it`);
    }
  }
  for (const folder of unplaced) faults.push(`folder ${folder} has no place in the folder order`);
  return faults;
}

const sourceFile = /\.(ts|tsx)$/;

export function layerOf(file: string): Layer | undefined {
  const base = path.posix.basename(file);
  if (/\.test\.tsx?$/.test(base) || /^testing\.tsx?$/.test(base) || file.split("/").includes("testing")) return "test";
  return layerRoots.find(([root]) => (root.endsWith("/") ? file.startsWith(root) : file === root))?.[1];
}

/**
 * Every relative module a source text names: static imports, re-exports and import(). Read from
 * the parsed tree: the compiler's quick import scan took a backtick inside a regular expression for
 * the start of a template and saw no import after it.
 */
export function importedSpecifiers(text: string, fileName = "module.ts"): string[] {
  const names: string[] = [];
  const visit = (node: ts.Node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier))
      names.push(node.moduleSpecifier.text);
    else if (ts.isCallExpression(node) && node.expression.kind === ts.SyntaxKind.ImportKeyword) {
      const [specifier] = node.arguments;
      if (specifier && ts.isStringLiteralLike(specifier)) names.push(specifier.text);
    }
    ts.forEachChild(node, visit);
  };
  // Parsed as what its name says: a .ts file read as TSX takes a generic arrow or a cast for markup.
  visit(ts.createSourceFile(fileName, text, ts.ScriptTarget.Latest, false));
  return names.filter((name) => name.startsWith("./") || name.startsWith("../"));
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
    for (const specifier of importedSpecifiers(readFileSync(path.join(root, file), "utf8"), file)) {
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
      // A backtick in a regular expression is no template: what follows is still read.
      'const clean = (t: string) => t.replace(/[*_`]/g, "");',
      'import { f } from "../deck/after-a-regex";',
    ].join("\n");
    expect(importedSpecifiers(text).sort()).toEqual(["../deck/after-a-regex", "../lib/b", "./a", "./c", "./d", "./e", "./side-effect"]);
    // A .ts file's cast is no markup: the import after it is still read.
    expect(importedSpecifiers('const g = <string>value;\nimport "../deck/after-a-cast";', "lib/cast.ts")).toEqual(["../deck/after-a-cast"]);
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

describe("the folder order", () => {
  it("names each import that climbs the order, and each folder the order lacks", () => {
    const cases: Array<[string, Record<string, string[]>, string[]]> = [
      ["down the order", { "deck/Deck.tsx": ["terminal/pane.ts"], "terminal/pane.ts": ["shell/store.ts"], "shell/store.ts": [] }, []],
      ["inside one folder", { "deck/a.tsx": ["deck/b.ts"], "deck/b.ts": [] }, []],
      ["the root's main file with app", { "main.tsx": ["app/contributions.tsx"], "app/contributions.tsx": ["settings/SettingsDialog.tsx"], "settings/SettingsDialog.tsx": [] }, []],
      [
        "a pane reaching into the deck",
        { "terminal/XTermPane.tsx": ["deck/launch.ts"], "deck/launch.ts": [] },
        ["terminal/XTermPane.tsx -> deck/launch.ts: folder terminal imports from deck, a folder above it"],
      ],
      [
        "a feature reaching up to one that uses it",
        { "media/MediaTools.tsx": ["deck/send.ts"], "deck/send.ts": [] },
        ["media/MediaTools.tsx -> deck/send.ts: folder media imports from deck, a folder above it"],
      ],
      [
        "widgets reaching the shell in the same layer",
        { "widgets/pick.ts": ["shell/api.ts"], "shell/api.ts": [] },
        ["widgets/pick.ts -> shell/api.ts: folder widgets imports from shell, a folder above it"],
      ],
      ["a test may climb", { "terminal/pane.test.ts": ["deck/launch.ts"], "deck/launch.ts": [] }, []],
      ["a folder the order lacks", { "extras/thing.ts": ["shell/api.ts"], "shell/api.ts": [] }, ["folder extras has no place in the folder order"]],
    ];
    for (const [name, edges, expected] of cases) {
      expect(folderFaults(new Map(Object.entries(edges))), name).toEqual(expected);
    }
  });

  it("follows the layers: no folder stands above one of a higher layer", () => {
    const layers = folderOrder.map((folder) => layerOf(folder === "app" ? "main.tsx" : `${folder}/x.ts`));
    const climbs = folderOrder.filter(
      (_, i) => i > 0 && layerOrder.indexOf(layers[i] as never) > layerOrder.indexOf(layers[i - 1] as never),
    );
    expect(layers).not.toContain(undefined);
    expect(climbs).toEqual([]);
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

  it("keep the folder order", () => {
    expect(folderFaults(graph)).toEqual([]);
  });
});
