import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { cmakeCacheDefaults, cmakeIncludes, fallbackOrigins, resolveServiceOrigins } from "./buildSettings";
import { serviceOrigins } from "./origins";
import { DEFAULT_SKYREL_URL, DEFAULT_TEMPLATE_URL, defaultAuth } from "../shell/store";

const root = resolve(__dirname, "../../..");
const main = readFileSync(resolve(root, "CMakeLists.txt"), "utf8");
// As the front end's build reads them: the root file and the files it includes.
const cmake = [main, ...cmakeIncludes(main).filter((f) => existsSync(resolve(root, f))).map((f) => readFileSync(resolve(root, f), "utf8"))].join("\n");

describe("service addresses from the build settings", () => {
  it("the front end's defaults are the root CMake defaults", () => {
    expect(resolveServiceOrigins(cmake, {})).toEqual(fallbackOrigins);
    expect(serviceOrigins).toEqual(fallbackOrigins);
  });

  it("the native settings record has the same built-in Sky-Rel and template addresses", () => {
    const header = readFileSync(resolve(root, "src/core/settings.hpp"), "utf8");
    const literal = (name: string) => new RegExp(`${name}\\s*=\\s*"([^"]+)"`).exec(header)?.[1];
    // When the header derives them from the generated build header instead,
    // they are CMake's and the first test covers them.
    const skyrel = literal("default_skyrel_url");
    const template = literal("default_template_url");
    if (skyrel !== undefined) expect(skyrel).toBe(DEFAULT_SKYREL_URL);
    if (template !== undefined) expect(template).toBe(DEFAULT_TEMPLATE_URL);
    expect(DEFAULT_TEMPLATE_URL).toBe(`${fallbackOrigins.tarsk}/api/template-service`);
    expect(defaultAuth.apiUrl).toBe(fallbackOrigins.tarsk);
    expect(defaultAuth.modelsApiUrl).toBe(fallbackOrigins.api);
  });

  it.each([
    {
      name: "origins and a bare release host",
      text: 'set(QD_TARSK_ORIGIN "https://t.example" CACHE STRING "x")\nset(QD_RELEASE_HOST "r.example" CACHE STRING "y")',
      env: {},
      want: { tarsk: "https://t.example", releaseHost: "r.example" },
    },
    {
      name: "a host setting wins over an origin and gets the scheme",
      text: 'set(QD_TARSK_ORIGIN "https://t.example" CACHE STRING "")\n  set(QD_TARSK_HOST "h.example" CACHE STRING "")',
      env: {},
      want: { tarsk: "https://h.example" },
    },
    {
      name: "the environment overrides a default; an empty one does not",
      text: 'set(QD_SKYREL_HOST "s.example" CACHE STRING "")\nset(QD_FENMOOR_ORIGIN "https://f.example/" CACHE STRING "")',
      env: { QD_SKYREL_HOST: "env.example", QD_FENMOOR_ORIGIN: "" },
      want: { skyrel: "https://env.example", fenmoor: "https://f.example" },
    },
    {
      name: "a variable that is not a cache entry is ignored",
      text: 'set(QD_OSTREL_ORIGIN "https://o.example")',
      env: {},
      want: {},
    },
  ])("$name", ({ text, env, want }) => {
    expect(resolveServiceOrigins(text, env)).toEqual({ ...fallbackOrigins, ...want });
  });

  it("finds the included CMake files", () => {
    expect(cmakeIncludes("include(src/a/b.cmake OPTIONAL)\n  include(tools/p.cmake)\ninclude(CTest)\n# include(x.cmake)")).toEqual([
      "src/a/b.cmake",
      "tools/p.cmake",
    ]);
  });

  it("reads every cache default of the root file", () => {
    const defaults = cmakeCacheDefaults(cmake);
    expect(defaults.get("QD_RELEASE_HOST")).toBe(fallbackOrigins.releaseHost);
    expect(defaults.get("QD_OSTREL_ORIGIN")).toBe(fallbackOrigins.ostrel);
  });
});
