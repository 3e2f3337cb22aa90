import { afterEach, describe, expect, it, vi } from "vitest";

const xterm = vi.hoisted(() => ({ loaded: [] as unknown[], webglMade: 0, webglThrows: false }));

vi.mock("@xterm/xterm/css/xterm.css", () => ({}));
vi.mock("@xterm/xterm", () => ({
  Terminal: class {
    unicode = { activeVersion: "6" };
    loadAddon(addon: unknown) {
      xterm.loaded.push(addon);
    }
    open() {}
    dispose() {}
  },
}));
vi.mock("@xterm/addon-fit", () => ({
  FitAddon: class {
    fit() {}
  },
}));
vi.mock("@xterm/addon-unicode11", () => ({ Unicode11Addon: class {} }));
vi.mock("@xterm/addon-webgl", () => ({
  WebglAddon: class {
    constructor() {
      xterm.webglMade++;
      if (xterm.webglThrows) throw new Error("WebGL2 not supported");
    }
    onContextLoss() {}
    dispose() {}
  },
}));

import { WebglAddon } from "@xterm/addon-webgl";
import { Unicode11Addon } from "@xterm/addon-unicode11";
import { createTerminal } from "./createTerminal";

afterEach(() => {
  delete window.__QD_GL__;
  xterm.loaded = [];
  xterm.webglMade = 0;
  xterm.webglThrows = false;
});

describe("the terminal's character widths", () => {
  it("are Unicode 11's, from the emulator's own add-on", () => {
    const view = createTerminal(document.createElement("div"));
    expect(xterm.loaded.some((a) => a instanceof Unicode11Addon)).toBe(true);
    expect((view.terminal as unknown as { unicode: { activeVersion: string } }).unicode.activeVersion).toBe("11");
  });
});

describe("the terminal's renderer", () => {
  it.each([
    { gl: undefined, webgl: true, what: "the shell has not said" },
    { gl: { software: false }, webgl: true, what: "GL is drawn by a GPU" },
    { gl: { software: true }, webgl: false, what: "GL is rendered in software" },
  ])("WebGL is loaded: $webgl where $what", ({ gl, webgl }) => {
    if (gl) window.__QD_GL__ = gl;
    const view = createTerminal(document.createElement("div"));
    expect(xterm.webglMade).toBe(webgl ? 1 : 0);
    expect(xterm.loaded.some((a) => a instanceof WebglAddon)).toBe(webgl);
    expect(() => view.dispose()).not.toThrow();
  });

  it("ignores a WebGL renderer that fails to load", () => {
    xterm.webglThrows = true;
    const view = createTerminal(document.createElement("div"));
    expect(xterm.webglMade).toBe(1);
    expect(xterm.loaded.some((a) => a instanceof WebglAddon)).toBe(false);
    expect(() => view.dispose()).not.toThrow();
  });
});
