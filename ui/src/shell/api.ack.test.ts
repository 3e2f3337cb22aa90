import { afterEach, describe, expect, it } from "vitest";
import { listen } from "./api";
import { installBridge } from "../test/bridge";

afterEach(() => {
  delete window.__QD_ack__;
});

describe("event acknowledgement", () => {
  it("hands a handler's promise to the delivery that is running, and nothing else", async () => {
    const bridge = installBridge();
    const taken: unknown[] = [];
    const pending = new Promise<void>(() => {});
    let answer: unknown = pending;
    await listen("pty-output", () => answer);
    // The native side sets the collector only while it delivers a batch.
    window.__QD_ack__ = (p) => void taken.push(p);
    bridge.emit("pty-output", { id: "a", data: "x" });
    answer = undefined;
    bridge.emit("pty-output", { id: "a", data: "y" });
    answer = { then: "not a function" };
    bridge.emit("pty-output", { id: "a", data: "z" });
    expect(taken).toEqual([pending]);
    delete window.__QD_ack__;
    answer = pending;
    expect(() => bridge.emit("pty-output", { id: "a", data: "w" })).not.toThrow();
    expect(taken).toHaveLength(1);
  });
});
