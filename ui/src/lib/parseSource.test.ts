// @vitest-environment node
import { describe, expect, it } from "vitest";
import { isScriptPath, parseSource } from "./parseSource";

describe("parseSource", () => {
  const cases: [string, string, "module" | "script" | "error"][] = [
    ["a.ts", "const id = <T,>(x: T) => x; export {};", "module"],
    ["a.ts", "const id = <T>(x: T) => x;", "script"],
    ["a.mts", "const n = <number>value;", "script"],
    ["a.tsx", "export const A = () => <div />;", "module"],
    ["a.tsx", "const n = <number>value;", "error"],
    ["a.jsx", "export const A = () => <div />;", "module"],
    ["a.js", "export const A = () => <div />;", "error"],
    ["a.cjs", "with (obj) { x(); }", "script"],
    ["a.js", "import a from 'a'; with (a) {}", "error"],
    ["a.json", '["a", 1]', "script"],
  ];
  it.each(cases)("%s: %s parses as %s", (file, code, kind) => {
    if (kind === "error") {
      expect(() => parseSource(code, file)).toThrow();
      return;
    }
    expect(parseSource(code, file).program.sourceType).toBe(kind);
  });

  it("knows the script paths", () => {
    const scripts = ["a.js", "a.jsx", "a.ts", "a.tsx", "a.mjs", "a.cjs", "a.mts", "a.cts", "a.mtsx", "A.TS"];
    const others = ["a.json", "a.html", "a.jsonc", "a.d", "ts", "a.vue"];
    for (const p of scripts) expect(isScriptPath(p), p).toBe(true);
    for (const p of others) expect(isScriptPath(p), p).toBe(false);
  });
});
