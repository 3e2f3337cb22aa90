import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { releaseSashes, sashModule } from "./sashRelease";

const dist = path.dirname(createRequire(import.meta.url).resolve("allotment"));

describe("releaseSashes", () => {
  // A divider of the library's shape, made and disposed against a stand-in emitter.
  const sash = (body: string) => `
    const listeners = new Set();
    const le = { on: (n, f) => listeners.add(f), off: (n, f) => listeners.delete(f) };
    class Sash {
      constructor() { this.size = 0, this.layoutCount = 0, ${body}; }
      layout() { this.layoutCount++; }
      dispose() { this.el.removeEventListener("pointerdown", this.onPointerStart), this.el.remove(); }
    }
    const removed = [];
    const el = { removeEventListener: (t) => removed.push(t), remove: () => removed.push("remove") };
    const a = new Sash(); a.el = el; const b = new Sash(); b.el = el;
    for (const f of listeners) f(12);
    a.dispose();
    return { left: listeners.size, sizes: [a.size, b.size], removed };`;

  it("lets a disposed divider go and keeps the others following the shared size", () => {
    const body = `le.on("onDidChangeGlobalSize", e => {\n      this.size = e, this.layout();\n    })`;
    const run = (code: string) => new Function(code)() as { left: number; sizes: number[]; removed: string[] };
    expect(run(sash(body)).left).toBe(2);
    const mended = run(releaseSashes(sash(body)));
    expect(mended).toEqual({ left: 1, sizes: [12, 12], removed: ["pointerdown", "remove"] });
  });

  it.each(["modern.mjs", "module.js"])("finds its one divider in the installed library's %s", (file) => {
    expect(sashModule.test(`${dist}/${file}`)).toBe(true);
    const out = releaseSashes(readFileSync(`${dist}/${file}`, "utf8"));
    expect(out.match(/__qdOnGlobalSize/g)?.length).toBe(4);
  });

  it.each([
    { name: "a divider that no longer subscribes", code: `dispose() { this.el.removeEventListener("pointerdown", f) }` },
    { name: "a subscription without its disposal", code: `le.on("onDidChangeGlobalSize", e => { this.size = e, this.layout(); })` },
  ])("refuses $name", ({ code }) => {
    expect(() => releaseSashes(code)).toThrow(/not where they were/);
  });
});
