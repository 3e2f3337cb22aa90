// The split-view library's dividers (sashes) follow one size shared by the whole page: each
// subscribes to a module-wide emitter when it is made, and its dispose() never unsubscribes. So
// every divider ever made, and through it its split view with every pane's element and all that
// hangs from it, stays reachable for the life of the page: a workspace switch ends every pane and
// made the page keep all of them. The library's own module is mended as it is bundled; a version
// whose text no longer matches fails the build here instead of leaking again unnoticed.
import type { Plugin } from "vite";

const subscription =
  /(\b[\w$]+)\.on\((["`])onDidChangeGlobalSize\2,\s*([\w$]+)\s*=>\s*\{\s*this\.size\s*=\s*\3,\s*this\.layout\(\);?\s*\}\)/g;
const disposal = /\bdispose\(\)\s*\{(\s*)(this\.el\.removeEventListener\((["`])pointerdown\3)/g;

/** The library's module text with each divider letting go of the shared emitter when disposed. */
export function releaseSashes(code: string): string {
  const subscriptions = [...code.matchAll(subscription)];
  const disposals = [...code.matchAll(disposal)];
  if (subscriptions.length !== 1 || disposals.length !== 1)
    throw new Error(
      `the split-view library's dividers are not where they were (${subscriptions.length} subscriptions, ${disposals.length} disposals): check that dispose() still leaves them subscribed`,
    );
  const [, emitter, quote, arg] = subscriptions[0];
  const event = `${quote}onDidChangeGlobalSize${quote}`;
  return code
    .replace(subscription, `${emitter}.on(${event}, this.__qdOnGlobalSize = ${arg} => { this.size = ${arg}, this.layout(); })`)
    .replace(
      disposal,
      (_m, space: string, first: string) =>
        `dispose() {${space}this.__qdOnGlobalSize && (${emitter}.off(${event}, this.__qdOnGlobalSize), this.__qdOnGlobalSize = void 0);${space}${first}`,
    );
}

/** The library's module builds, one of which every bundle of the page takes. */
export const sashModule = /[\\/]node_modules[\\/]allotment[\\/]dist[\\/](modern\.mjs|module\.js)$/;

/** The bundler's step that applies releaseSashes to the library's module. */
export function sashReleasePlugin(): Plugin {
  return {
    name: "qd-release-sashes",
    enforce: "pre",
    transform(code, id) {
      if (!sashModule.test(id.split("?")[0])) return null;
      return { code: releaseSashes(code), map: null };
    },
  };
}
