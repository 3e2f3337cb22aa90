// The maker's service addresses are build settings: CMake cache variables in
// the project's root CMakeLists.txt, which also fill the native side's
// generated header. The front end is built before CMake runs, so its build
// reads the same defaults from that file, and an environment variable of the
// same name overrides one the way `-D` does for the native build.

export interface ServiceOrigins {
  /** Tarsk coding service: account interface and the template service. */
  tarsk: string;
  /** The maker's model interface. */
  api: string;
  ostrel: string;
  skyrel: string;
  fenmoor: string;
  /** Host (no scheme) that serves the release manifest. */
  releaseHost: string;
}

export const fallbackOrigins: ServiceOrigins = {
  tarsk: "https://tarsk.quelmaris.example",
  api: "https://api.quelmaris.example",
  ostrel: "https://api.ostrel.example",
  skyrel: "https://skyrel.quelmaris.example",
  fenmoor: "https://fenmoor.quelmaris.example",
  releaseHost: "releases.quelmaris.example",
};

/** The default text of every `set(NAME "value" CACHE ...)` in a CMake file. */
export function cmakeCacheDefaults(text: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const m of text.matchAll(/^\s*set\(\s*(QD_[A-Z0-9_]+)\s+"([^"]*)"\s+CACHE\b/gm)) out.set(m[1], m[2]);
  return out;
}

/** The files a CMake file includes by a path relative to the project, e.g. `include(src/x/y.cmake OPTIONAL)`. */
export function cmakeIncludes(text: string): string[] {
  return [...text.matchAll(/^\s*include\(\s*([A-Za-z0-9_./-]+\.cmake)\b/gm)].map((m) => m[1]);
}

type Env = Record<string, string | undefined>;

function origin(value: string): string {
  const trimmed = value.trim().replace(/\/+$/, "");
  return /^https?:\/\//i.test(trimmed) ? trimmed : `https://${trimmed}`;
}

/**
 * Resolves each address from the first setting that has a non-empty value:
 * the environment before the CMake default, a `_HOST` name before an
 * `_ORIGIN` one, the fallback last.
 */
export function resolveServiceOrigins(cmakeText: string, env: Env = {}): ServiceOrigins {
  const defaults = cmakeCacheDefaults(cmakeText);
  const pick = (names: string[]): string | null => {
    for (const name of names) {
      const v = env[name]?.trim() || defaults.get(name)?.trim();
      if (v) return v;
    }
    return null;
  };
  const service = (stem: string, fallback: string) => {
    const v = pick([`QD_${stem}_HOST`, `QD_${stem}_ORIGIN`]);
    return v ? origin(v) : fallback;
  };
  const release = pick(["QD_RELEASE_HOST"]);
  return {
    tarsk: service("TARSK", fallbackOrigins.tarsk),
    api: service("API", fallbackOrigins.api),
    ostrel: service("OSTREL", fallbackOrigins.ostrel),
    skyrel: service("SKYREL", fallbackOrigins.skyrel),
    fenmoor: service("FENMOOR", fallbackOrigins.fenmoor),
    releaseHost: release ? release.replace(/^https?:\/\//i, "").replace(/\/+$/, "") : fallbackOrigins.releaseHost,
  };
}
