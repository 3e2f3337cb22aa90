import { describe, expect, it, vi } from "vitest";
import { installImmediate } from "./immediate";

// A window of its own per case: the real one may already have been given the function.
function freshWindow() {
  const target = new EventTarget() as EventTarget & Window;
  const posted: unknown[] = [];
  target.postMessage = ((data: unknown) => {
    posted.push(data);
    // As the engine does: the message arrives in a later task.
    setTimeout(() => target.dispatchEvent(new MessageEvent("message", { data })), 0);
  }) as Window["postMessage"];
  installImmediate(target);
  return { target, posted };
}

const settle = () => new Promise((r) => setTimeout(r, 20));

describe("setImmediate on a message to the window itself", () => {
  it.each([
    { name: "runs each callback later, in the order asked, with its arguments", clear: [] as number[], want: ["a1", "b2", "c3"] },
    { name: "never runs a cleared callback and still runs the others", clear: [1], want: ["a1", "c3"] },
    { name: "runs nothing when all are cleared", clear: [0, 1, 2], want: [] },
  ])("$name", async ({ clear, want }) => {
    const { target } = freshWindow();
    const ran: string[] = [];
    const ids = [
      target.setImmediate!((x) => ran.push(`a${x}`), 1),
      target.setImmediate!((x) => ran.push(`b${x}`), 2),
      target.setImmediate!((x) => ran.push(`c${x}`), 3),
    ];
    for (const i of clear) target.clearImmediate!(ids[i]);
    expect(ran).toEqual([]);
    await settle();
    expect(ran).toEqual(want);
  });

  it("wakes the next task through the window, not a message channel", async () => {
    const channel = vi.spyOn(globalThis, "MessageChannel");
    const { target, posted } = freshWindow();
    const done = new Promise((r) => target.setImmediate!(r));
    await done;
    expect(posted).toHaveLength(1);
    expect(channel).not.toHaveBeenCalled();
  });

  it("lets other messages through and leaves an existing setImmediate alone", async () => {
    const { target } = freshWindow();
    const seen: unknown[] = [];
    target.addEventListener("message", (e) => seen.push((e as MessageEvent).data));
    const ran: number[] = [];
    target.setImmediate!(() => ran.push(1));
    target.postMessage("someone else's", "*");
    await settle();
    expect(ran).toEqual([1]);
    expect(seen).toEqual(["someone else's"]);

    const own = target.setImmediate;
    installImmediate(target);
    expect(target.setImmediate).toBe(own);
  });
});
