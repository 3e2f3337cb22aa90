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
    // Only the dimension below the floor takes the wanted size; the other keeps what the box shows.
    { fit: { cols: 100, rows: 3 }, want: { cols: 20, rows: 10 }, size: { cols: 100, rows: 10 } },
    { fit: { cols: 100, rows: 30 }, want: { cols: 20, rows: 2 }, size: { cols: 100, rows: 30 } },
    { fit: null, want: { cols: 50, rows: 12 }, size: { cols: 50, rows: 12 } },
    // Without a wanted size the floor is the only minimum: a 178×102 px box shows 22×5 cells.
    { fit: { cols: 22, rows: 5 }, want: undefined, size: { cols: 30, rows: 5 } },
    { fit: { cols: 64, rows: 2 }, want: undefined, size: { cols: 64, rows: 4 } },
    { fit: { cols: 64, rows: 20 }, want: undefined, size: { cols: 64, rows: 20 } },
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

  it.each([
    { name: "a narrow split", box: box(178, 102), fit: { cols: 22, rows: 5 }, size: { cols: 30, rows: 5 } },
    { name: "a short split", box: box(900, 60), fit: { cols: 110, rows: 3 }, size: { cols: 110, rows: 4 } },
    // Two rows high, beneath a tall notice: still a box the user sees, not one without a layout.
    { name: "a very short split", box: box(346, 34), fit: { cols: 40, rows: 2 }, size: { cols: 40, rows: 4 } },
    { name: "a roomy split", box: box(900, 400), fit: { cols: 110, rows: 23 }, size: { cols: 110, rows: 23 } },
  ])("settles on $name once it holds still, with the cells it shows (at least 30×4)", async ({ box: b, fit, size }) => {
    vi.useFakeTimers();
    const t = term([{ cols: 80, rows: 24 }, fit]);
    let doneAt = -1;
    const start = Date.now();
    void settleWait(t, b, {}, timerClock).then(() => (doneAt = Date.now() - start));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(doneAt).toBeGreaterThanOrEqual(450);
    expect(doneAt).toBeLessThan(600);
    expect({ cols: t.cols, rows: t.rows }).toEqual(size);
  });

  // A page busy drawing its emulators: a frame every 300 ms. The size is first seen at 300 ms.
  it.each([
    // Held at 600 and 900 ms: settled at the frame of 900 ms, not a frame later.
    { name: "frames only", sleep: false, settledAt: 900 },
    // Held when the stable time is due, between two frames.
    { name: "with a timer", sleep: true, settledAt: 750 },
  ])("counts the stable time from the frame that first showed the size, however far apart frames are ($name)", async ({ sleep, settledAt }) => {
    vi.useFakeTimers();
    const slowFrames: FitClock = {
      ...timerClock,
      frame: () => new Promise((r) => setTimeout(r, 300)),
      ...(sleep ? { sleep: (ms: number) => new Promise<void>((r) => setTimeout(r, ms)) } : {}),
    };
    const t = term([{ cols: 70, rows: 9 }]);
    let doneAt = -1;
    const start = Date.now();
    void settleWait(t, box(591, 147), {}, slowFrames).then(() => (doneAt = Date.now() - start));
    await vi.advanceTimersByTimeAsync(2_000);
    expect(doneAt).toBe(settledAt);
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
    // A box made narrower than the floor: the session gets the floor, not the larger size it had.
    { name: "a box below the floor", fits: [{ cols: 22, rows: 5 }], last: { cols: 80, rows: 24 }, size: { cols: 30, rows: 5 } },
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
