// @vitest-environment node
// The native side packs the built folder as it is and serves it under a policy
// that trusts exactly these scripts, so the build's file layout is part of the
// contract: this builds into a temporary folder and checks it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { build } from "vite";
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { createHash } from "node:crypto";
import { join, resolve } from "node:path";

const root = resolve(__dirname, "../..");
let out = "";
let assets: string[] = [];
let html = "";

// The logo is served under one fixed address, the same in every build; it is
// the one file whose name the build does not choose.
const LOGO = "/assets/quelmaris-logo-2026-DByRuRkw.png";
const BUNDLES = ["react-vendor", "shell-api", "markdown-vendor", "vendor", "layout-vendor", "terminal-vendor"];
const hashed = (name: string, ext: string) => new RegExp(`^${name}-[A-Za-z0-9_-]{8}\\.${ext}$`);
const file = (name: string, ext: string) => assets.find((f) => hashed(name, ext).test(f))!;
const read = (name: string) => readFileSync(join(out, "assets", name), "utf8");
/** The import statements a chunk begins with (the bundler hoists them all there). */
const importsOf = (code: string) => {
  const lead = /^(?:import\s*(?:\{[^}]*\}\s*from\s*)?"[^"]+";)*/.exec(code)![0];
  return [...lead.matchAll(/"\.\/([^"]+)"/g)].map((m) => m[1]);
};

beforeAll(async () => {
  out = mkdtempSync(join(tmpdir(), "qd-ui-build-"));
  await build({ root, configFile: join(root, "vite.config.ts"), logLevel: "silent", build: { outDir: out, emptyOutDir: true } });
  assets = readdirSync(join(out, "assets")).sort();
  html = readFileSync(join(out, "index.html"), "utf8");
}, 120_000);

afterAll(() => {
  if (out) rmSync(out, { recursive: true, force: true });
});

describe("built front end", () => {
  it("holds the main script and style sheet, six bundles, two library style sheets and the logo, and scripts of the parts that load later", () => {
    const expected = [
      hashed("index", "js"),
      hashed("index", "css"),
      ...BUNDLES.map((b) => hashed(b, "js")),
      hashed("layout-vendor", "css"),
      hashed("terminal-vendor", "css"),
      new RegExp(`^${LOGO.slice("/assets/".length).replace(/[.]/g, "\\.")}$`),
    ];
    for (const re of expected) expect(assets.filter((f) => re.test(f)), String(re)).toHaveLength(1);
    // The pages, Settings blocks and tool tabs the first screen does not show come as scripts of
    // their own, named by the build; nothing else is there: no other style sheet, no other kind.
    const rest = assets.filter((f) => !expected.some((re) => re.test(f)));
    expect(rest.length).toBeGreaterThan(0);
    for (const f of rest) expect(f, "a later part's script").toMatch(/^[A-Za-z][A-Za-z0-9_.-]*-[A-Za-z0-9_-]{8}\.js$/);
    expect(readdirSync(out).sort()).toEqual(["assets", "index.html", "social"]);
  });

  it("writes the entry document in the fixed order, no module preloads, every link crossorigin, nothing inline", () => {
    const head = html.slice(html.indexOf("<head>"), html.indexOf("</head>"));
    const tags = [...head.matchAll(/<(script|link)\b[^>]*>/g)].map((m) => m[0]);
    const src = (t: string) => /(?:src|href)="([^"]+)"/.exec(t)![1];
    expect(tags.map(src)).toEqual([
      `/assets/${file("index", "js")}`,
      `/assets/${file("layout-vendor", "css")}`,
      `/assets/${file("terminal-vendor", "css")}`,
      `/assets/${file("index", "css")}`,
    ]);
    expect(tags[0]).toMatch(/^<script type="module" crossorigin /);
    // No module preloads: the main script's own imports load the bundles (checked below).
    expect(head).not.toContain("modulepreload");
    expect(tags.slice(1).every((t) => t.includes('rel="stylesheet"') && t.includes("crossorigin"))).toBe(true);
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toContain('<meta charset="UTF-8" />');
    expect(html).toContain('<meta name="viewport" content="width=device-width, initial-scale=1.0" />');
    expect(html).toContain("<title>Quelmaris Drelvaunt</title>");
    expect(html).toMatch(/<body>\s*<div id="root"><\/div>\s*<\/body>/);
    expect(html).not.toMatch(/<script(?![^>]*\bsrc=)[^>]*>/);
    expect(html).not.toMatch(/<style|style="/);
  });

  it("lets the main script import named exports of React's and the shell's bundles, the other four only with the parts that load later, and only Allotment import React", () => {
    const main = read(file("index", "js"));
    const lead = /^(?:import\s*(?:\{[^}]*\}\s*from\s*)?"[^"]+";)*/.exec(main.replace(/^const __vite__mapDeps=[^\n]*\n/, ""))![0];
    const mainImports = [...lead.matchAll(/import\s*(\{[^}]*\})?\s*from\s*"\.\/([^"]+)"/g)];
    const imported = mainImports.map((m) => m[2]);
    expect(main.replace(/^const __vite__mapDeps=[^\n]*\n/, "").slice(lead.length)).not.toMatch(/^\s*import\b/);
    // The first screen needs React and the shell's script interface, and names no other bundle.
    const firstScreen = ["react-vendor", "shell-api"];
    for (const b of BUNDLES) expect(imported.includes(file(b, "js")), b).toBe(firstScreen.includes(b));
    // Besides them only shared pieces of the application's own code, never a later part's page.
    for (const f of imported.filter((f) => !BUNDLES.some((b) => f === file(b, "js"))))
      expect(f).toMatch(/^(commands|bridge|store|api)-[A-Za-z0-9_-]{8}\.js$/);
    expect(mainImports.every((m) => m[1] && m[1].length > 2)).toBe(true);
    expect(main.replace(/^const __vite__mapDeps=[^\n]*\n/, "").startsWith("import")).toBe(true);
    // The other bundles are imported by the scripts of the parts that load later.
    const later = assets.filter((f) => f.endsWith(".js") && !f.startsWith("index-")).flatMap((f) => importsOf(read(f)));
    for (const b of BUNDLES.filter((b) => !firstScreen.includes(b))) expect(later, b).toContain(file(b, "js"));
    for (const b of BUNDLES) {
      const deps = importsOf(read(file(b, "js")));
      expect(deps, b).toEqual(b === "layout-vendor" ? [file("react-vendor", "js")] : []);
    }
  });

  it("packs a 512 x 512 RGBA logo under its fixed name, as the main script names it, and copies the social console's static files unchanged", () => {
    expect(read(file("index", "js")).includes(LOGO), `main script names ${LOGO}`).toBe(true);
    const png = readFileSync(join(out, LOGO.slice(1)));
    expect(png.subarray(1, 4).toString()).toBe("PNG");
    expect([png.readUInt32BE(16), png.readUInt32BE(20), png[25]]).toEqual([512, 512, 6]);
    for (const name of ["index.html", "console.css"]) {
      expect(readFileSync(join(out, "social", name), "utf8")).toBe(
        readFileSync(join(root, "public", "social", name), "utf8"),
      );
    }
  });

  it("records the digests of the console's sources in its manifest", () => {
    const manifest = JSON.parse(readFileSync(join(out, "social", "manifest.json"), "utf8"));
    expect([manifest.adapter, manifest.product]).toEqual(["0.2.26", "drelvaunt"]);
    const digests = [...Object.values(manifest.sourceHashes), ...Object.values(manifest.drelvauntHashes)];
    expect(digests).toHaveLength(7);
    for (const d of digests) expect(d).toMatch(/^[0-9a-f]{64}$/);
    const worker = createHash("sha256").update(readFileSync(join(root, "social", "worker.ts"))).digest("hex");
    expect(manifest.sourceHashes["ui/social/worker.ts"]).toBe(worker);
  });

  it("builds the social console's modules into its one fixed-name module script, importing nothing", () => {
    const code = readFileSync(join(out, "social", "console.js"), "utf8");
    expect(code).not.toMatch(/^\s*import\b/m);
    expect(code).toContain('"quelmaris-packaged-social"');
    expect(code).toContain('invoke(command, args)');
    expect(readdirSync(join(out, "social")).sort()).toEqual(["console.css", "console.js", "index.html", "manifest.json"]);
  });
});
