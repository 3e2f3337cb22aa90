import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";

// What jsdom lacks for a terminal emulator to run its real renderers: media queries (the pixel
// ratio is watched with one), a resize observer (the WebGL renderer watches its canvas with one)
// and drawing contexts. The contexts answer every call: a number for a constant or a size, true
// for a status, an object for anything made; nothing is drawn, but every renderer's own code runs,
// its timers and listeners included.

function drawingContext(canvas: HTMLCanvasElement): unknown {
  const made = () => ({});
  const answer = (name: string) => {
    if (name === "canvas") return canvas;
    if (name === "isContextLost") return () => false;
    if (name === "getExtension") return () => null;
    if (name === "getParameter") return () => 4096;
    if (name === "getShaderParameter" || name === "getProgramParameter") return () => true;
    if (name === "getAttribLocation") return () => 0;
    if (name === "measureText")
      return (text: string) => ({
        width: 7 * text.length,
        actualBoundingBoxAscent: 10,
        actualBoundingBoxDescent: 3,
        actualBoundingBoxLeft: 0,
        actualBoundingBoxRight: 7,
        fontBoundingBoxAscent: 10,
        fontBoundingBoxDescent: 3,
      });
    if (name === "getImageData" || name === "createImageData")
      return (...args: number[]) => {
        const w = Math.max(1, args.length >= 4 ? args[2] : args[0] || 1);
        const h = Math.max(1, args.length >= 4 ? args[3] : args[1] || 1);
        return { width: w, height: h, data: new Uint8ClampedArray(w * h * 4) };
      };
    if (/^[A-Z_0-9]+$/.test(name)) return 1;
    if (name.startsWith("create") || name === "getUniformLocation") return made;
    return () => undefined;
  };
  return new Proxy({}, { get: (_t, name) => (typeof name === "string" ? answer(name) : undefined), set: () => true });
}

/** Installs the stand-ins; the returned function puts the canvas's own contexts back. */
export function installDrawingStubs(): () => void {
  window.matchMedia ??= ((query: string) =>
    ({ matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {} }) as unknown as MediaQueryList);
  window.ResizeObserver ??= class {
    observe() {}
    unobserve() {}
    disconnect() {}
  } as unknown as typeof ResizeObserver;
  // Not a spy: a spy keeps every canvas and context it was called with, and through them the
  // emulators whose release is under test.
  const own = HTMLCanvasElement.prototype.getContext;
  HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement) {
    return drawingContext(this) as RenderingContext;
  } as typeof own;
  return () => {
    HTMLCanvasElement.prototype.getContext = own;
  };
}

/** A full collection, where the test runs in Node. */
export function collectGarbage(): void {
  setFlagsFromString("--expose-gc");
  (runInNewContext("gc") as () => void)();
}
