// @vitest-environment node
// What the page loads before its first screen: the entry script and every script it imports
// statically, as the real build lays them out. The emulator, the other big libraries and the
// pages a start does not show must stay out of that set and load only when asked for.
import { fileURLToPath } from "node:url";
import { build, type Rolldown } from "vite";
import { describe, expect, it } from "vitest";

type Chunk = Rolldown.OutputChunk;

async function builtChunks(): Promise<Chunk[]> {
  const out = await build({
    configFile: fileURLToPath(new URL("../../vite.config.ts", import.meta.url)),
    root: fileURLToPath(new URL("../..", import.meta.url)),
    logLevel: "silent",
    build: { write: false },
  });
  const outputs = (Array.isArray(out) ? out : [out]) as Rolldown.RolldownOutput[];
  return outputs.flatMap((o) => o.output.filter((f): f is Chunk => f.type === "chunk"));
}

/** The modules of the entry chunk and of every chunk it imports statically, however deep. */
function firstScreenModules(chunks: Chunk[]): string[] {
  const byFile = new Map(chunks.map((c) => [c.fileName, c]));
  const entry = chunks.find((c) => c.isEntry && c.name === "index");
  if (!entry) throw new Error("the build has no entry script");
  const seen = new Set<string>();
  const walk = (file: string) => {
    if (seen.has(file)) return;
    seen.add(file);
    for (const next of byFile.get(file)?.imports ?? []) walk(next);
  };
  walk(entry.fileName);
  return [...seen].flatMap((file) => byFile.get(file)?.moduleIds ?? []);
}

const normalised = (id: string) => id.replaceAll("\\", "/");
// Style sheets all come with the first screen on purpose (app/styles.ts); scripts are what count.
const isScript = (id: string) => !/\.css(\?|$)/.test(id);

// What the first screen must not wait for, and how to know its modules.
const leftOut: Array<[string, RegExp]> = [
  ["the terminal emulator and its add-ons", /node_modules\/@xterm\//],
  ["the source parser", /node_modules\/@babel\/parser\//],
  ["the markdown renderer", /node_modules\/(marked|dompurify)\//],
  ["the split view", /node_modules\/allotment\//],
  ["the project deck", /\/src\/deck\/WorkspaceShell\.tsx$/],
  ["the terminal panes", /\/src\/terminal\/XTermPane\.tsx$/],
  ["the Assistant page", /\/src\/assistant\/AssistantPage\.tsx$/],
  ["the Create page", /\/src\/media\/CreatePage\.tsx$/],
  ["the Campaigns page", /\/src\/campaigns\/CampaignsPage\.tsx$/],
  ["the Activity page", /\/src\/ecosystem\/ActivityPage\.tsx$/],
  ["the code-plan engine", /\/src\/codeplan\/astTransformer\.ts$/],
];

describe("the first screen's scripts", () => {
  it("hold Home and the shell, and none of the parts a start does not show", async () => {
    const chunks = await builtChunks();
    const all = chunks.flatMap((c) => c.moduleIds).map(normalised);
    const first = firstScreenModules(chunks).map(normalised).filter(isScript);
    expect(first.some((id) => id.endsWith("/src/home/HomePage.tsx"))).toBe(true);
    expect(first.some((id) => id.endsWith("/src/shell/EcoShell.tsx"))).toBe(true);
    for (const [what, pattern] of leftOut) {
      // Each part is still built, so a pattern that names nothing cannot pass unnoticed.
      expect(all.some((id) => pattern.test(id)), `${what} is built`).toBe(true);
      expect(first.filter((id) => pattern.test(id)), `${what} waits for a later load`).toEqual([]);
    }
  }, 120_000);
});
