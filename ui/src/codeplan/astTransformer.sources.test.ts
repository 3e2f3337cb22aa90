// @vitest-environment node
// The transformer over real code: this front end's own sources and a fixed
// list of shipped library files. Whatever a file holds, a splice may change
// only the place it names.
import { describe, expect, it } from "vitest";
import { parse } from "@babel/parser";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { applyAstMutation, findAstNodes, type AstNode } from "./astTransformer";
import { parserOptionsFor } from "../lib/parseSource";

const ui = resolve(__dirname, "../..");

function sourcesUnder(dir: string): string[] {
  const out: string[] = [];
  for (const name of readdirSync(dir).sort()) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourcesUnder(path));
    else if (/\.(ts|tsx|js)$/.test(name)) out.push(path);
  }
  return out;
}

// Shipped sources of the libraries this front end runs: plain scripts,
// "use strict" prologues, large generated bundles.
const SHIPPED = [
  "node_modules/react/cjs/react.development.js",
  "node_modules/react/cjs/react-jsx-runtime.development.js",
  "node_modules/react/index.js",
  "node_modules/react-dom/cjs/react-dom.development.js",
  "node_modules/@babel/parser/lib/index.js",
  "node_modules/@babel/parser/bin/babel-parser.js",
];

const files = [...sourcesUnder(join(ui, "src")), ...SHIPPED.map((p) => join(ui, p))].map((path) => ({
  name: relative(ui, path),
  path: relative(ui, path),
  source: readFileSync(path, "utf8"),
}));

const FUNCTION_TYPES = new Set(["FunctionDeclaration", "FunctionExpression", "ObjectMethod", "ClassMethod", "VariableDeclarator"]);
// Every uniquely named function of a small file, up to 40; an even sample of
// 10 in a large one, since each call parses the whole file twice.
const perFile = (source: string) => (source.length > 100_000 ? 10 : 40);

function uniqueBodies(source: string, path: string): { name: string; body: AstNode }[] {
  const file = parse(source, parserOptionsFor(path));
  const named = findAstNodes(file, (n) => FUNCTION_TYPES.has(n.type) && nameOf(n) !== "");
  const count = new Map<string, number>();
  for (const n of named) count.set(nameOf(n), (count.get(nameOf(n)) ?? 0) + 1);
  const out: { name: string; body: AstNode }[] = [];
  for (const n of named) {
    if (count.get(nameOf(n)) !== 1) continue;
    const fn = (n.type === "VariableDeclarator" ? n.init : n) as AstNode | null;
    const body = fn?.body as AstNode | undefined;
    if (!fn || !/Function|Method/.test(fn.type) || body?.type !== "BlockStatement") continue;
    out.push({ name: nameOf(n), body });
  }
  const limit = perFile(source);
  if (out.length <= limit) return out;
  const step = out.length / limit;
  return Array.from({ length: limit }, (_, i) => out[Math.floor(i * step)]);
}

function nameOf(node: AstNode): string {
  const id = (node.id ?? node.key) as { type?: string; name?: string } | undefined;
  return id?.type === "Identifier" ? (id.name as string) : "";
}

// Found once, before the tests: each row below is one function or one attempt, so that no
// test parses a large file more than a few times.
const withBodies = files.map((file) => ({ ...file, bodies: uniqueBodies(file.source, file.path) }));

const bodyCases = withBodies.flatMap(({ name, path, source, bodies }) =>
  bodies.map(({ name: fn, body }) => ({ name, path, source, fn, body: { start: body.start as number, end: body.end as number } })),
);

const missCases = withBodies.flatMap(({ name, path, source, bodies }) =>
  [
    { operation: "REPLACE_BODY", targetNode: "__no_such_function__", codePayload: "void 0;" },
    { operation: "INJECT_WRAPPER", targetNode: "__no_such_function__", codePayload: "wrap" },
    { operation: "INSERT_BEFORE", targetNode: "__no_such_function__", codePayload: "const x = 1;" },
    { operation: "REPLACE_BODY", targetNode: bodies[0]?.name ?? "x", codePayload: "{" },
    { operation: "APPEND_PROPERTY", targetNode: "", codePayload: "a=1" },
  ].map((attempt) => ({ name, path, source, ...attempt })),
);

describe("the transformer on real sources", () => {
  it("has a broad set of files to work on", () => {
    expect(files.length).toBeGreaterThan(40);
    expect(files.some((f) => f.source.length > 400_000)).toBe(true);
  });

  it.each(files)("$name: a fresh import adds exactly its own segment", ({ path, source }) => {
    // Built here so that this file's own text does not already hold it.
    const code = ["import { probe as __probe }", 'from "./__probe-module";'].join(" ");
    const result = applyAstMutation({ source, operation: "ADD_IMPORT", targetNode: "", codePayload: code, filePath: path });
    expect(result.applied).toBe(true);
    const segment = `\n${code}\n`;
    let firstDiff = 0;
    while (firstDiff < source.length && result.content[firstDiff] === source[firstDiff]) firstDiff++;
    const candidates = Array.from({ length: segment.length + 1 }, (_, k) => firstDiff - k).filter((j) => j >= 0);
    const insertedAt = candidates.find((j) => result.content === source.slice(0, j) + segment + source.slice(j));
    expect(insertedAt).toBeDefined();
    expect(result.content.length).toBe(source.length + segment.length);
    expect(() => parse(result.content, parserOptionsFor(path))).not.toThrow();
  });

  it.each(bodyCases)("$name: a new body of $fn leaves the text outside its braces byte for byte", ({ path, source, fn, body }) => {
    const result = applyAstMutation({ source, operation: "REPLACE_BODY", targetNode: fn, codePayload: "void 0;", filePath: path });
    const before = source.slice(0, body.start + 1);
    const after = source.slice(body.end - 1);
    expect(result.applied, fn).toBe(true);
    expect(result.content.startsWith(before), fn).toBe(true);
    expect(result.content.endsWith(after), fn).toBe(true);
    expect(result.content.slice(before.length, result.content.length - after.length), fn).toBe("\nvoid 0;\n");
  });

  it.each(missCases)("$name: when nothing applies ($operation $targetNode with $codePayload) the source comes back unchanged", ({ path, source, ...attempt }) => {
    const result = applyAstMutation({ source, filePath: path, ...attempt });
    expect(result.applied, attempt.operation).toBe(false);
    expect(result.content === source, attempt.operation).toBe(true);
  });
});
