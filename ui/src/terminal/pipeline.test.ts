import { describe, expect, it, vi } from "vitest";
import {
  createActivityMarker,
  createMainAgentPipeline,
  v4SessionEndEvent,
  v4TaskStartEvent,
  V3_FAILED_TITLE,
  V4_FINISHED_TITLE,
  V4_STOPPED_TITLE,
} from "./pipeline";
import type { DeckEvent } from "../lib/agentRun";
import type { V4RuntimeEvent } from "../lib/v4";

function pane(v4: boolean) {
  vi.useFakeTimers();
  const deck: DeckEvent[] = [];
  const runtime: V4RuntimeEvent[] = [];
  const activity: Array<[string, boolean]> = [];
  const recheckAuth = vi.fn();
  const pipeline = createMainAgentPipeline({
    v4,
    handleDeckEvent: (e) => deck.push(e),
    handleV4RuntimeEvent: (e) => runtime.push(e),
    recheckAuth,
    activity: createActivityMarker("pty-1", (id, active) => activity.push([id, active])),
    now: () => 42,
  });
  return { pipeline, deck, runtime, activity, recheckAuth };
}

describe("Main Agent pipeline", () => {
  it("leaves an unbalanced line beginning with { alone in a V3 pane", () => {
    const { pipeline } = pane(false);
    expect(pipeline.feed('{"partial": \r\n')).toBe('{"partial": \r\n');
    expect(pipeline.feed("next line\r\n")).toBe("next line\r\n");
    vi.useRealTimers();
  });

  it("reads runtime events only in a V4 pane", () => {
    const v4 = pane(true);
    expect(v4.pipeline.feed('{"event":"sub_agent_spawn","agent_id":"a","task":"t"}\nok\n')).toBe("ok\n");
    expect(v4.runtime).toEqual([{ event: "sub_agent_spawn", agent_id: "a", task: "t", payload: {} }]);
    vi.useRealTimers();
  });

  it("shows what its filters still hold when the session ends", () => {
    const { pipeline, deck } = pane(true);
    let shown = pipeline.feed('done\n@quelmaris-deck:{"type":"tool_st');
    shown += pipeline.feed("");
    expect(shown).toBe("done\n");
    expect(pipeline.end()).toBe('@quelmaris-deck:{"type":"tool_st');
    expect(deck).toEqual([]);

    const v4 = pane(true);
    expect(v4.pipeline.feed('{"event":"sub_agent_output",\n"x":')).toBe("");
    expect(v4.pipeline.end()).toBe('{"event":"sub_agent_output",\n"x":');
    const think = pane(false);
    expect(think.pipeline.feed("answer <thi")).toBe("answer ");
    expect(think.pipeline.end()).toBe("<thi");
    const orvik = pane(false);
    expect(orvik.pipeline.feed("@quelmaris-orv")).toBe("");
    expect(orvik.pipeline.end()).toBe("@quelmaris-orv");
    vi.useRealTimers();
  });

  it("reports a V3 failure once per run and again after a new run starts", () => {
    const { pipeline, deck } = pane(false);
    pipeline.feed("Error: quota [AGENT_EXECUTION_FAILED]\n");
    pipeline.feed("Error: again [AGENT_INCOMPLETE]\n");
    expect(deck).toEqual([{ type: "run_complete", ts: 42, success: false, title: V3_FAILED_TITLE }]);
    expect(pipeline.failed).toBe(true);
    pipeline.feed('@quelmaris-deck:{"type":"agent_start"}\nError: x [AGENT_INCOMPLETE]\n');
    expect(deck.map((e) => e.type)).toEqual(["run_complete", "agent_start", "run_complete"]);
    vi.useRealTimers();
  });

  it("never reports a V3 failure in a V4 pane", () => {
    const { pipeline, deck } = pane(true);
    pipeline.feed("Error: quota [AGENT_EXECUTION_FAILED]\n");
    expect(deck).toEqual([]);
    vi.useRealTimers();
  });

  it("re-checks the account 750 ms after a sign-in message, once for a burst", () => {
    const { pipeline, recheckAuth } = pane(false);
    pipeline.feed("Logged In As ada@example.test\n");
    pipeline.feed("Account: pro\n");
    vi.advanceTimersByTime(749);
    expect(recheckAuth).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(recheckAuth).toHaveBeenCalledTimes(1);
    pipeline.feed("plain output\n");
    vi.advanceTimersByTime(1000);
    expect(recheckAuth).toHaveBeenCalledTimes(1);
    pipeline.feed("Session expired\n");
    pipeline.dispose();
    vi.advanceTimersByTime(1000);
    expect(recheckAuth).toHaveBeenCalledTimes(1);
    vi.useRealTimers();
  });

  it("marks the session active on output and inactive 1,200 ms after the last output", () => {
    const { pipeline, activity } = pane(false);
    pipeline.feed("a");
    vi.advanceTimersByTime(1000);
    pipeline.feed("b");
    vi.advanceTimersByTime(1199);
    expect(activity).toEqual([["pty-1", true]]);
    vi.advanceTimersByTime(1);
    expect(activity).toEqual([
      ["pty-1", true],
      ["pty-1", false],
    ]);
    pipeline.feed("c");
    pipeline.dispose();
    vi.advanceTimersByTime(5000);
    expect(activity).toHaveLength(3);
    vi.useRealTimers();
  });
});

describe("the deck's own events", () => {
  it.each([
    [0, true, V4_FINISHED_TITLE],
    [1, false, V4_STOPPED_TITLE],
    [null, false, V4_STOPPED_TITLE],
  ])("a V4 session ending with %j", (code, success, title) => {
    expect(v4SessionEndEvent(code, 9)).toEqual({ type: "run_complete", ts: 9, success, title });
  });

  it("starts a V4 task as a new run", () => {
    expect(v4TaskStartEvent(5)).toEqual({ type: "agent_start", ts: 5 });
  });
});
