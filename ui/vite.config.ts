import { defineConfig, type Plugin } from "vite";
import { rolldown, type OutputChunk } from "rolldown";
import react from "@vitejs/plugin-react";
import { existsSync, readFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { fileURLToPath } from "node:url";
import { cmakeCacheDefaults, cmakeIncludes, resolveServiceOrigins } from "./src/lib/buildSettings";
import { sashReleasePlugin } from "./src/lib/sashRelease";

// Each library bundle is its own file so that the packed table keeps one
// content hash per bundle and the entry document can preload them in a fixed
// order. Higher priority wins when a module would fit two groups (React is
// imported by Allotment and by the store mechanism, and must stay in
// react-vendor).
const bundles = [
  { name: "react-vendor", test: /node_modules[\\/](react|react-dom|scheduler|zustand|use-sync-external-store)[\\/]/, priority: 60 },
  { name: "shell-api", test: /[\\/]src[\\/]shell[\\/]api\.ts$/, priority: 50 },
  { name: "markdown-vendor", test: /node_modules[\\/](marked|dompurify)[\\/]/, priority: 40 },
  { name: "vendor", test: /node_modules[\\/]@babel[\\/]parser[\\/]/, priority: 30 },
  {
    name: "layout-vendor",
    test: /node_modules[\\/](allotment|classnames|eventemitter3|fast-deep-equal|lodash\.clamp|lodash\.debounce|usehooks-ts|lodash\.debounce)[\\/]/,
    priority: 20,
  },
  { name: "terminal-vendor", test: /node_modules[\\/]@xterm[\\/]/, priority: 10 },
];

// The root CMake file and the files it includes hold the build settings' defaults.
function buildSettingsText(): string {
  const root = fileURLToPath(new URL("..", import.meta.url));
  const main = readFileSync(`${root}CMakeLists.txt`, "utf8");
  const included = cmakeIncludes(main)
    .filter((file) => existsSync(`${root}${file}`))
    .map((file) => readFileSync(`${root}${file}`, "utf8"));
  return [main, ...included].join("\n");
}

const preloadOrder = bundles.map((b) => b.name);
const styleOrder = ["layout-vendor", "terminal-vendor", "index"];

function rank(order: string[], href: string): number {
  const file = href.split("/").pop() ?? "";
  const i = order.findIndex((name) => file.startsWith(`${name}-`));
  return i === -1 ? order.length : i;
}

// Vite emits the preload and style links in import-graph order; the native
// side and the start-up expect the fixed order of the library list above.
function orderHeadLinks(): Plugin {
  return {
    name: "qd-order-head-links",
    enforce: "post",
    transformIndexHtml: {
      order: "post",
      handler(html, ctx) {
        // The library bundles' style sheets come with the first screen even where the bundles
        // themselves load later: rules that arrived only with the deck would come after the
        // application's own and could change how it looks.
        const libraryStyles = Object.keys(ctx.bundle ?? {})
          .filter((name) => name.endsWith(".css") && rank(styleOrder, name) < styleOrder.length - 1)
          .map((name) => `<link rel="stylesheet" crossorigin href="/${name}">`)
          .filter((tag) => !html.includes(/href="([^"]+)"/.exec(tag)![1]));
        if (libraryStyles.length) html = html.replace("</head>", `${libraryStyles.map((t) => `    ${t}\n`).join("")}  </head>`);
        const linkRe = /^[ \t]*<link rel="(modulepreload|stylesheet)"[^>]*>\n?/gm;
        const preloads: string[] = [];
        const styles: string[] = [];
        const rest = html.replace(linkRe, (tag, rel: string) => {
          if (rel === "modulepreload" && rank(preloadOrder, /href="([^"]+)"/.exec(tag)?.[1] ?? "") === preloadOrder.length) return "";
          (rel === "modulepreload" ? preloads : styles).push(tag.trim());
          return "";
        });
        const href = (tag: string) => /href="([^"]+)"/.exec(tag)?.[1] ?? "";
        preloads.sort((a, b) => rank(preloadOrder, href(a)) - rank(preloadOrder, href(b)));
        styles.sort((a, b) => rank(styleOrder, href(a)) - rank(styleOrder, href(b)));
        const block = [...preloads, ...styles].map((t) => `    ${t}\n`).join("");
        return rest.replace(/(<script type="module"[^>]*><\/script>\n)/, `$1${block}`);
      },
    },
  };
}

// The bundler puts its CommonJS interop helpers (needed by React, @babel/parser
// and Allotment's lodash parts) into a shared seventh script that every bundle
// would import. The packed front end has exactly six library bundles and only
// Allotment's imports another, so each importer gets a private copy of the
// helpers instead; they are a few hundred bytes of pure functions.
function inlineBundlerRuntime(): Plugin {
  return {
    name: "qd-inline-bundler-runtime",
    generateBundle(_options, bundle) {
      const runtime = Object.values(bundle).find(
        (f): f is OutputChunk => f.type === "chunk" && f.name === "rolldown-runtime",
      );
      if (!runtime) return;
      const exportMatch = /export\s*\{([^}]*)\};?\s*$/.exec(runtime.code);
      if (!exportMatch) this.error("bundler runtime has no export list");
      const body = runtime.code.slice(0, exportMatch.index);
      const exported = exportMatch[1]
        .split(",")
        .map((part) => part.trim().split(/\s+as\s+/))
        .map(([local, name]) => `${name ?? local}:${local}`)
        .join(",");
      const factory = `(()=>{${body};return{${exported}}})()`;
      const file = runtime.fileName.split("/").pop()!;
      const importRe = new RegExp(`import\\s*\\{([^}]*)\\}\\s*from\\s*"\\./${file.replace(/[.]/g, "\\.")}";`);
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== "chunk" || chunk === runtime) continue;
        const m = importRe.exec(chunk.code);
        if (!m) continue;
        const bindings = m[1]
          .split(",")
          .map((part) => part.trim().split(/\s+as\s+/))
          .map(([name, local]) => `${name}:${local ?? name}`)
          .join(",");
        // Keep the chunk's own imports first; the helpers are only called later.
        const code = chunk.code.replace(importRe, "");
        const leadingImports = /^(?:\s*import\s*(?:\{[^}]*\}\s*from\s*)?"[^"]+";)*/.exec(code)![0];
        chunk.code = `${leadingImports}const{${bindings}}=${factory};${code.slice(leadingImports.length)}`;
        chunk.imports = chunk.imports.filter((i) => i !== runtime.fileName);
      }
      delete bundle[runtime.fileName];
    },
  };
}

// The social console's modules (ui/social) become the one module script the
// console page names, under its fixed name; the packer hashes it like every
// packed script. It is left unminified: page functions travel to the
// publication windows as their own source text.
// Integrity record of the console build: digests of the sources it was made from.
function socialManifest(): string {
  const root = fileURLToPath(new URL("..", import.meta.url));
  const digests = (files: string[]) =>
    Object.fromEntries(files.map((file) => [file, createHash("sha256").update(readFileSync(`${root}${file}`)).digest("hex")]));
  const manifest = {
    adapter: "0.2.26",
    product: "drelvaunt",
    sourceHashes: digests(["ui/social/nativeUpload.ts", "ui/social/publisher.ts", "ui/social/worker.ts"]),
    drelvauntHashes: digests([
      "ui/social/bridge.ts",
      "ui/public/social/index.html",
      "ui/public/social/console.css",
      "src/native_social/host_bridge.cpp",
    ]),
  };
  return JSON.stringify(manifest, null, 2) + "\n";
}

function socialConsole(): Plugin {
  return {
    name: "qd-social-console",
    apply: "build",
    async generateBundle() {
      const bundle = await rolldown({
        input: fileURLToPath(new URL("./social/console.ts", import.meta.url)),
        platform: "browser",
      });
      try {
        const { output } = await bundle.generate({ format: "es" });
        if (output.length !== 1 || output[0].type !== "chunk") this.error("the social console must build into one script");
        const ostrel = resolveServiceOrigins(buildSettingsText(), process.env).ostrel;
        const code = output[0].code.replaceAll("__QD_OSTREL_BASE__", JSON.stringify(ostrel));
        this.emitFile({ type: "asset", fileName: "social/console.js", source: code });
        this.emitFile({ type: "asset", fileName: "social/manifest.json", source: socialManifest() });
      } finally {
        await bundle.close();
      }
    },
  };
}

export default defineConfig({
  base: "/",
  // Build settings the front end shows; the environment of the build sets them.
  define: {
    __QD_OPENAI_API_BASE__: JSON.stringify(
      process.env.QD_OPENAI_API_BASE?.trim() ||
        cmakeCacheDefaults(buildSettingsText()).get("QD_OPENAI_API_BASE") ||
        "https://api.openai.example/v1",
    ),
    __QD_SERVICE_ORIGINS__: JSON.stringify(resolveServiceOrigins(buildSettingsText(), process.env)),
  },
  plugins: [sashReleasePlugin(), react(), inlineBundlerRuntime(), orderHeadLinks(), socialConsole()],
  build: {
    // The main script imports the six library bundles itself, and WebKit does not
    // hand a module-preloaded file to that import: each preload was fetched for
    // nothing and warned about on every start. The imports alone load them.
    modulePreload: false,
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: true,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: "assets/[name]-[hash][extname]",
        codeSplitting: {
          groups: bundles.map(({ name, test, priority }) => ({ name, test, priority })),
        },
      },
    },
  },
  server: { port: 1420, strictPort: true },
});
