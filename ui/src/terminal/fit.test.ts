import { afterEach, describe, expect, it, vi } from "vitest";
import { doubleCheckedFit, fitWithMinimum, resizeWithRetry, settleWait, type FitClock, type Size } from "./fit";
import type { PaneTerminal } from "./paneTerminal";

/** An emulator whose fit takes the sizes given in turn (the last one repeats). */
function term(fits: Array<Size | null>, start: Size = { cols: 0, rows: 0 }) {
  let i = 0;
  const t = {
    cols: start.cols,
    rows: start.rows,
    resizes: [] as Size[],
    fit() {
      const next = fits[Math.min(i++, fits.length - 1)];
      if (!next) throw new Error("no layout");
      t.cols = next.cols;
      t.rows = next.rows;
    },
    resize(cols: number, rows: number) {
      t.cols = cols;
      t.rows = rows;
      t.resizes.push({ cols, rows });
    },
    write() {},
    onData: () => ({ dispose() {} }),
    dispose() {},
  };
  return t satisfies PaneTerminal;
}

const box = (w: number, h: number) => ({ clientWidth: w, clientHeight: h }) as HTMLElement;

// Frames every 16 ms of (fake) time.
const timerClock: FitClock = {
  frame: () => new Promise((r) => setTimeout(r, 16)),
  now: () => Date.now(),
  fonts: () => Promise.reject(new Error("no font loading")),
};

afterEach(() => {
  vi.useRealTimers();
});

describe("fit with minimum", () => {
  it.each([
    { fit: { cols: 10, rows: 2 }, want: { cols: 80, rows: 24 }, size: { cols: 80, rows: 24 } },
    { fit: { cols: 10, rows: 2 }, want: { cols: 20, rows: 2 }, size: { cols: 30, rows: 4 } },
    { fit: { cols: 100, rows: 3 }, want: { cols: 20, rows: 10 }, size: { cols: 30, rows: 10 } },
    { fit: { cols: 100, rows: 30 }, want: { cols: 20, rows: 2 }, size: { cols: 100, rows: 30 } },
    { fit: null, want: { cols: 50, rows: 12 }, size: { cols: 50, rows: 12 } },
  ])("fits to $fit wanting $want gives $size", ({ fit, want, size }) => {
    expect(fitWithMinimum(term([fit]), want)).toEqual(size);
  });
});

describe("settle wait", () => {
  it("falls back to 80×24 at the 8 s cap when the box never gets a size", async () => {
    vi.useFakeTimers();
    const t = term([{ cols: 2, rows: 1 }]);
    let done = false;
    void settleWait(t, box(0, 0), {}, timerClock).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(7_900);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(done).toBe(true);
    expect({ cols: t.cols, rows: t.rows }).toEqual({ cols: 80, rows: 24 });
  });

  it("returns once box and emulator have kept one usable size for the stable time", async () => {
    vi.useFakeTimers();
    // The split is still moving for the first frames.
    const t = term([{ cols: 40, rows: 10 }, { cols: 50, rows: 12 }, { cols: 60, rows: 20 }]);
    let doneAt = -1;
    const start = Date.now();
    void settleWait(t, box(600, 300), {}, timerClock).then(() => (doneAt = Date.now() - start));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(doneAt).toBeGreaterThanOrEqual(450);
    expect(doneAt).toBeLessThan(600);
    expect({ cols: t.cols, rows: t.rows }).toEqual({ cols: 60, rows: 20 });
  });

  it("ends at once when the pane goes away", async () => {
    vi.useFakeTimers();
    let alive = true;
    const t = term([{ cols: 2, rows: 1 }]);
    let done = false;
    void settleWait(t, box(0, 0), { alive: () => alive }, timerClock).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(100);
    alive = false;
    await vi.advanceTimersByTimeAsync(20);
    expect(done).toBe(true);
    expect(t.resizes).toEqual([]);
  });
});

describe("double-checked fit", () => {
  const immediate: FitClock = { frame: () => Promise.resolve(), now: () => 0, fonts: () => Promise.resolve() };

  it.each([
    { name: "two equal fits", fits: [{ cols: 60, rows: 20 }], last: { cols: 50, rows: 10 }, size: { cols: 60, rows: 20 } },
    { name: "moving layout", fits: [{ cols: 60, rows: 20 }, { cols: 61, rows: 20 }], last: { cols: 50, rows: 10 }, size: { cols: 50, rows: 10 } },
    { name: "moving layout, last size too small", fits: [{ cols: 60, rows: 20 }, { cols: 61, rows: 20 }], last: { cols: 20, rows: 10 }, size: { cols: 61, rows: 20 } },
  ])("$name", async ({ fits, last, size }) => {
    const t = term(fits);
    expect(await doubleCheckedFit(t, last, immediate)).toEqual(size);
    expect({ cols: t.cols, rows: t.rows }).toEqual(size);
  });
});

describe("resize with retry", () => {
  it.each([
    { failures: 0, calls: 1, warnings: [] as string[] },
    { failures: 1, calls: 2, warnings: ["[XTermPane] ptyResize failed, retrying once"] },
    {
      failures: 2,
      calls: 2,
      warnings: ["[XTermPane] ptyResize failed, retrying once", "[XTermPane] ptyResize retry failed; PTY size may be out of sync"],
    },
  ])("$failures failures: $calls calls", async ({ failures, calls, warnings }) => {
    let left = failures;
    const resize = vi.fn(async () => {
      if (left-- > 0) throw "Unknown terminal session.";
      return null;
    });
    const warn = vi.fn();
    await resizeWithRetry("pty-1", { cols: 90, rows: 30 }, { resize, warn });
    expect(resize).toHaveBeenCalledTimes(calls);
    expect(resize).toHaveBeenCalledWith("pty-1", 90, 30);
    expect(warn.mock.calls.map((c) => c[0])).toEqual(warnings);
  });
});
