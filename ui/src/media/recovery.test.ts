import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { processingJobIds, startMediaRecovery, type RecoveryDeps } from "./recovery";
import type { EcosystemActivity } from "../types/records";
import { setPageHidden } from "../test/visibility";

const media = (...jobs: Array<[string, string]>): EcosystemActivity => ({
  media: jobs.map(([id, status]) => ({ status, request: { id } })),
});

function harness(activity: EcosystemActivity | null, refresh: RecoveryDeps["refresh"] = async () => null) {
  const target = new EventTarget();
  let events = 0;
  target.addEventListener("drelvaunt:media-updated", () => events++);
  const deps = {
    snapshot: vi.fn(() => activity),
    refresh: vi.fn(refresh),
    reloadActivity: vi.fn(async () => null),
    notify: vi.fn(),
    target,
  };
  const recovery = startMediaRecovery(deps);
  return {
    deps,
    stop: recovery.stop,
    events: () => events,
    // As the shell does whenever it stores a new activity snapshot.
    setActivity: (a: EcosystemActivity | null) => {
      activity = a;
      recovery.snapshotChanged();
    },
  };
}

describe("media job recovery", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [null, []],
    [{}, []],
    [media(["a", "processing"], ["b", "needs_attention"], ["c", "submitting"], ["d", "completed"], ["e", "processing"]), ["a", "e"]],
  ])("takes only processing jobs from %j", (activity, ids) => {
    expect(processingJobIds(activity as EcosystemActivity | null)).toEqual(ids);
  });

  it("alternates between two processing jobs, one refresh per 12 s at most", async () => {
    const h = harness(media(["a", "processing"], ["n", "needs_attention"], ["b", "processing"]));
    await vi.advanceTimersByTimeAsync(11_999);
    expect(h.deps.refresh).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(h.deps.refresh.mock.calls.map(([id]) => id)).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(12_000 * 3);
    expect(h.deps.refresh.mock.calls.map(([id]) => id)).toEqual(["a", "b", "a", "b"]);
    expect(h.events()).toBe(4);
    expect(h.deps.reloadActivity).toHaveBeenCalledTimes(4);
    h.stop();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.deps.refresh).toHaveBeenCalledTimes(4);
  });

  // A job that finishes while the window is minimised is still refreshed and its output fetched:
  // the recovery does work for the user, not only for the screen.
  it("keeps its 12 s beat while the window is not shown, and showing it again adds no refresh", async () => {
    const h = harness(media(["a", "processing"], ["b", "processing"]));
    try {
      setPageHidden(true);
      await vi.advanceTimersByTimeAsync(11_999);
      expect(h.deps.refresh).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(1);
      expect(h.deps.refresh.mock.calls.map(([id]) => id)).toEqual(["a"]);
      await vi.advanceTimersByTimeAsync(12_000 * 2);
      expect(h.deps.refresh.mock.calls.map(([id]) => id)).toEqual(["a", "b", "a"]);
      expect(h.deps.reloadActivity).toHaveBeenCalledTimes(3);
      setPageHidden(false);
      await vi.advanceTimersByTimeAsync(0);
      expect(h.deps.refresh).toHaveBeenCalledTimes(3);
      await vi.advanceTimersByTimeAsync(12_000);
      expect(h.deps.refresh.mock.calls.map(([id]) => id)).toEqual(["a", "b", "a", "b"]);
    } finally {
      h.stop();
      setPageHidden(false);
    }
  });

  it("never starts a second refresh while one is running", async () => {
    let finish!: () => void;
    const h = harness(media(["a", "processing"], ["b", "processing"]), () => new Promise<null>((r) => (finish = () => r(null))));
    await vi.advanceTimersByTimeAsync(12_000 * 4);
    expect(h.deps.refresh).toHaveBeenCalledTimes(1);
    finish();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.events()).toBe(1);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(h.deps.refresh.mock.calls.map(([id]) => id)).toEqual(["a", "b"]);
    h.stop();
  });

  it("a failure goes to the notice line, without the event or a reload, and the loop goes on", async () => {
    let fail = true;
    const h = harness(media(["a", "processing"]), async () => {
      if (fail) throw "Reconnect this provider before refreshing";
      return null;
    });
    await vi.advanceTimersByTimeAsync(12_000);
    expect(h.deps.notify).toHaveBeenCalledWith("Reconnect this provider before refreshing");
    expect(h.events()).toBe(0);
    expect(h.deps.reloadActivity).not.toHaveBeenCalled();
    fail = false;
    await vi.advanceTimersByTimeAsync(12_000);
    expect(h.events()).toBe(1);
    h.stop();
  });

  it("reads the latest snapshot on every tick: jobs needing attention are never refreshed", async () => {
    const h = harness(media(["a", "needs_attention"]));
    await vi.advanceTimersByTimeAsync(36_000);
    expect(h.deps.refresh).not.toHaveBeenCalled();
    h.setActivity(media(["a", "processing"]));
    await vi.advanceTimersByTimeAsync(12_000);
    expect(h.deps.refresh).toHaveBeenCalledWith("a");
    h.stop();
  });

  it.each([
    ["no snapshot", null],
    ["no media", {}],
    ["jobs that need attention, are submitting or are done", media(["a", "needs_attention"], ["b", "submitting"], ["c", "completed"])],
  ])("keeps no timer with %s: nothing would be refreshed", async (_name, activity) => {
    const h = harness(activity as EcosystemActivity | null);
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(h.deps.refresh).not.toHaveBeenCalled();
    h.stop();
  });

  it("a job that starts processing later is refreshed on the 12 s beat from the start, and the timer goes with the last job", async () => {
    const h = harness(null);
    await vi.advanceTimersByTimeAsync(30_000);
    h.setActivity(media(["a", "processing"]));
    await vi.advanceTimersByTimeAsync(5_999);
    expect(h.deps.refresh).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(h.deps.refresh.mock.calls.map(([id]) => id)).toEqual(["a"]);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(h.deps.refresh).toHaveBeenCalledTimes(2);
    h.setActivity(media(["a", "completed"]));
    expect(vi.getTimerCount()).toBe(0);
    await vi.advanceTimersByTimeAsync(36_000);
    expect(h.deps.refresh).toHaveBeenCalledTimes(2);
    h.stop();
  });
});
