import { act } from "react";
import { createRoot } from "react-dom/client";
import { describe, expect, it, onTestFinished } from "vitest";
import { collectGarbage } from "../test/drawing";
import { SplitPane, SplitView } from "./SplitView";

const tick = (ms = 0) => new Promise<void>((r) => setTimeout(r, ms));

// Every workspace switch unmounts the deck's split views; what a divider of one keeps reachable
// (its split view, every pane's element and the terminal inside) stays for the life of the page.
describe("a split view that is gone", () => {
  it("leaves nothing that keeps its panes", async () => {
    // The library lays its panes out, and makes its dividers, once its box reports a size.
    const own = window.ResizeObserver;
    window.ResizeObserver = class {
      constructor(private report: ResizeObserverCallback | null) {}
      observe() {
        const size = { inlineSize: 900, blockSize: 600 };
        const entry = { contentRect: { width: 900, height: 600 }, contentBoxSize: [size], borderBoxSize: [size] };
        queueMicrotask(() => this.report?.([entry as unknown as ResizeObserverEntry], this as unknown as ResizeObserver));
      }
      unobserve() {}
      disconnect() {
        this.report = null;
      }
    } as unknown as typeof ResizeObserver;
    onTestFinished(() => {
      window.ResizeObserver = own;
    });
    const collected = new Set<number>();
    const registry = new FinalizationRegistry<number>((n) => collected.add(n));
    const lives = 3;
    const live = async (n: number) => {
      const host = document.createElement("div");
      document.body.append(host);
      const root = createRoot(host);
      await act(async () =>
        root.render(
          <SplitView labels={["One", "Two", "Three"]}>
            <SplitPane><div className="probe">one</div></SplitPane>
            <SplitPane><div>two</div></SplitPane>
            <SplitPane><div>three</div></SplitPane>
          </SplitView>,
        ),
      );
      // Not handed to expect(), which may keep the last value it was given.
      const pane = host.querySelector(".probe");
      if (!pane) throw new Error("the pane was not drawn");
      expect(host.querySelectorAll(".sash").length).toBe(2);
      if (n <= lives) registry.register(pane, n);
      await act(async () => root.unmount());
      host.remove();
    };
    onTestFinished(() => document.body.replaceChildren());
    // One more after them: what holds only the latest (the test environment's own caches) lets
    // the earlier ones go; what each one leaves behind stays.
    for (let n = 1; n <= lives + 1; n++) await live(n);
    for (let i = 0; i < 20 && collected.size < lives; i++) {
      collectGarbage();
      await tick(20);
    }
    expect([...collected].sort()).toEqual([1, 2, 3]);
  }, 30_000);
});
