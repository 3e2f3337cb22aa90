import { afterEach, describe, expect, it, vi } from "vitest";
import { createPtyRouter, UNCLAIMED_HOLD_MS, type PtyHandlers } from "./ptyEvents";

/** A router on a fake event source that calls the listeners as the native shell does. */
function routed() {
  const listeners = new Map<string, (payload: unknown) => unknown>();
  const listen = vi.fn(async (event: string, fn: (payload: unknown) => unknown) => {
    listeners.set(event, fn);
    return () => listeners.delete(event);
  });
  const router = createPtyRouter({ listen });
  const output = (id: string, data: string) => listeners.get("pty-output")!({ id, data });
  const exit = (id: string, code: number | null) => listeners.get("pty-exit")!({ id, code });
  return { router, listen, output, exit };
}

/** Handlers whose writes finish only when the test says so. */
function pane() {
  const seen: string[] = [];
  const writes: Array<() => void> = [];
  const handlers: PtyHandlers = {
    output: (data) => {
      seen.push(data);
      return new Promise<void>((resolve) => writes.push(resolve));
    },
    exit: (code) => void seen.push(`exit ${code}`),
  };
  return { seen, writes, handlers };
}

/** Whether the promise has settled after pending callbacks ran. */
async function settled(p: unknown): Promise<boolean> {
  let done = false;
  void Promise.resolve(p).then(() => (done = true));
  await new Promise((r) => setTimeout(r, 0));
  return done;
}

afterEach(() => vi.useRealTimers());

describe("terminal event router", () => {
  it("subscribes once to output and exit", async () => {
    const { router, listen } = routed();
    await Promise.all([router.start(), router.start()]);
    expect(listen.mock.calls.map(([e]) => e)).toEqual(["pty-output", "pty-exit"]);
  });

  it("replays output and exit that came before the claim once, in order, then delivers directly", async () => {
    const { router, output, exit } = routed();
    await router.start();
    const first = output("a", "one");
    const second = output("a", "two");
    exit("a", 3);
    output("b", "other");
    expect(await settled(first)).toBe(false);

    const p = pane();
    router.claim("a", p.handlers);
    expect(p.seen).toEqual(["one", "two", "exit 3"]);
    expect(router.heldIds()).toEqual(["b"]);
    // Held until the terminal has taken each one.
    expect(await settled(first)).toBe(false);
    p.writes[0]();
    expect(await settled(first)).toBe(true);
    expect(await settled(second)).toBe(false);
    p.writes[1]();
    expect(await settled(second)).toBe(true);

    const third = output("a", "three");
    expect(p.seen).toEqual(["one", "two", "exit 3", "three"]);
    expect(await settled(third)).toBe(false);
    p.writes[2]();
    expect(await settled(third)).toBe(true);
  });

  it("settles held and written output when the id is released, and then drops its events", async () => {
    const { router, output } = routed();
    await router.start();
    const p = pane();
    const release = router.claim("a", p.handlers);
    const inFlight = output("a", "x");
    expect(await settled(inFlight)).toBe(false);
    release();
    expect(await settled(inFlight)).toBe(true);
    expect(output("a", "late")).toBeUndefined();
    expect(p.seen).toEqual(["x"]);
    expect(router.heldIds()).toEqual([]);
  });

  it("drops the output of an id the pane discarded, then lets it flow", async () => {
    const { router, output, exit } = routed();
    await router.start();
    const held = output("a", "x");
    router.discard("a");
    expect(await settled(held)).toBe(true);
    expect(output("a", "y")).toBeUndefined();
    exit("a", 0);
    expect(router.heldIds()).toEqual([]);
  });

  it("drops what nobody claimed within 10 s", async () => {
    vi.useFakeTimers();
    const { router, output } = routed();
    await router.start();
    const held = output("a", "x");
    vi.advanceTimersByTime(UNCLAIMED_HOLD_MS - 1);
    expect(router.heldIds()).toEqual(["a"]);
    vi.advanceTimersByTime(1);
    expect(router.heldIds()).toEqual([]);
    vi.useRealTimers();
    expect(await settled(held)).toBe(true);
    expect(output("a", "after")).toBeUndefined();
  });

  it("gives no promise for a pane that writes at once, and survives a pane that throws or a bad payload", async () => {
    const { router, output, exit } = routed();
    await router.start();
    const seen: string[] = [];
    router.claim("a", { output: (d) => void seen.push(d), exit: () => {} });
    expect(output("a", "x")).toBeUndefined();
    router.claim("b", {
      output: () => {
        throw new Error("broken pane");
      },
      exit: () => {
        throw new Error("broken pane");
      },
    });
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(output("b", "x")).toBeUndefined();
    exit("b", 1);
    expect(quiet).toHaveBeenCalledTimes(2);
    quiet.mockRestore();
    expect(output(7 as unknown as string, "x")).toBeUndefined();
    expect(seen).toEqual(["x"]);
  });
});
