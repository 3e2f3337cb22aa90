import { describe, expect, it } from "vitest";
import {
  detectAgentFailure,
  emptyTaggedCarry,
  emptyThinkState,
  filterDeckEvents,
  filterThinkSpans,
  filterV4RuntimeEvents,
  frameBrief,
  hideOrvikLines,
  parseDeckEvent,
  parseV4RuntimeEvent,
  releaseTaggedCarry,
  type TaggedCarry,
  type ThinkState,
} from "./protocol";
import { createMainAgentPipeline, type Timers } from "./pipeline";
import type { DeckEvent } from "../lib/agentRun";
import type { V4RuntimeEvent } from "../lib/v4";
import { codePointLength, firstCodePoints, lastCodePoints } from "../lib/text";

/** Runs the deck filter over the chunks in turn; returns what was shown, the events and the carry. */
function deck(chunks: string[]) {
  let carry: TaggedCarry = emptyTaggedCarry;
  let text = "";
  const events: DeckEvent[] = [];
  for (const c of chunks) {
    const r = filterDeckEvents(c, carry, (e) => events.push(e));
    text += r.text;
    carry = r.carry;
  }
  return { text, events, carry };
}

function v4(chunks: string[]) {
  let carry: TaggedCarry = emptyTaggedCarry;
  let text = "";
  const events: V4RuntimeEvent[] = [];
  for (const c of chunks) {
    const r = filterV4RuntimeEvents(c, carry, (e) => events.push(e));
    text += r.text;
    carry = r.carry;
  }
  return { text, events, carry };
}

describe("deck event lines", () => {
  const line = '@quelmaris-deck:{"type":"tool_start","tool":"read"}';

  // Every cut into two pieces, and the line end in pieces of its own: the
  // terminal's reads may end anywhere, also between an event and its CR LF.
  const cuts = (stream: string, end: number) => [
    ...Array.from({ length: stream.length + 1 }, (_, cut) => [stream.slice(0, cut), stream.slice(cut)]),
    [stream.slice(0, end), "\r", "\n", stream.slice(end + 2)],
    [stream.slice(0, end), "\r", "\r", "", "\n", stream.slice(end + 2)],
  ];

  it.each([
    ["an event, once, showing nothing of it", line, [{ type: "tool_start", tool: "read" }], ""],
    ["a malformed event line, cleaned", '@quelmaris-deck:{"type": \x1b[1mbad}', [], '@quelmaris-deck:{"type": bad}\n'],
  ])("reads %s wherever the output is cut", (_name, text, events, shown) => {
    const stream = `before\r\n${text}\r\nafter\n`;
    for (const chunks of cuts(stream, stream.indexOf("\r\nafter"))) {
      const r = deck(chunks);
      expect(r.events, JSON.stringify(chunks)).toEqual(events);
      expect(r.text, JSON.stringify(chunks)).toBe(`before\r\n${shown}after\n`);
    }
  });

  it("joins an event the terminal wrapped, and shows held lines one by one when they are no event", () => {
    expect(deck(['  \x1b[2m@quelmaris-deck:{"type":"report_', 'ready",\r\n"markdown":"# T"}\r\nnext\n']).events).toEqual([
      { type: "report_ready", markdown: "# T" },
    ]);
    // Balanced but malformed: shown cleaned, each held line with its own line feed.
    const bad = deck(['@quelmaris-deck:{"type":\x1b[31m\r\n', "oops}\r\nrest\n"]);
    expect(bad.events).toEqual([]);
    expect(bad.text).toBe('@quelmaris-deck:{"type":\noops}\nrest\n');
  });

  it("passes on carriage returns after an event that no line feed follows", () => {
    const r = deck([line, "\r", "\rprompt$ "]);
    expect(r.events).toEqual([{ type: "tool_start", tool: "read" }]);
    expect(r.text).toBe("\r\rprompt$ ");
  });

  it.each([
    ["a lone @ that never becomes the prefix", ["@\n", "hello world, th", "is is long\n"], "@\nhello world, th", ""],
    ["a prefix start cut short by the end of its line", ["@quel\n", "plain text here\n"], "@quel\nplain text here\n", ""],
    ["text that only mentions the prefix", ["say @quelmaris-deck:{}\n"], "say @quelmaris-deck:{}\n", ""],
  ])("shows %s", (_name, chunks, shownFirst, rest) => {
    const r = deck(chunks);
    expect(r.events).toEqual([]);
    expect(r.text.startsWith(shownFirst)).toBe(true);
    if (rest) expect(r.text.endsWith(rest)).toBe(true);
  });

  it("holds a lone @ until 16 characters decide, then shows the joined text", () => {
    const held = deck(["@\n", "quelmaris"]);
    expect(held.text).toBe("");
    expect(releaseTaggedCarry(held.carry)).toBe("@\nquelmaris");
    const shown = deck(["@\n", "0123456789abcdef\n"]);
    expect(shown.text).toBe("@\n0123456789abcdef\n");
  });

  it("shows a held block that passes 1,048,576 characters, never losing it", () => {
    const body = "x".repeat(1_048_600);
    const r = deck(['@quelmaris-deck:{"a":"', body.slice(0, 600_000), body.slice(600_000) + "\n", "after\n"]);
    expect(r.events).toEqual([]);
    expect(r.text).toBe(`@quelmaris-deck:{"a":"${body}\nafter\n`);
  });

  it("reads braces inside strings and escapes as text", () => {
    const r = deck(['@quelmaris-deck:{"type":"report_ready","markdown":"a } \\" {"}\n']);
    expect(r.events).toEqual([{ type: "report_ready", markdown: 'a } " {' }]);
  });

  it.each([
    ['@quelmaris-deck:{"type":"agent_start"}', { type: "agent_start" }],
    ['  @quelmaris-deck:{"type":"x"}  ', { type: "x" }],
    ["@quelmaris-deck:[1]", undefined],
    ["@quelmaris-deck:{nope}", undefined],
    ['{"type":"agent_start"}', undefined],
  ])("parseDeckEvent(%j)", (text, expected) => {
    expect(parseDeckEvent(text)).toEqual(expected);
  });
});

describe("V4 runtime event lines", () => {
  it.each([
    [
      '{"event":"sub_agent_output","agent_id":"a1","task":"t","payload":{"output":"o"},"ts":5}',
      { event: "sub_agent_output", agent_id: "a1", task: "t", payload: { output: "o" }, ts: 5 },
    ],
    ['{"event":"sub_agent_spawn","agent_id":7,"payload":[1],"ts":"5"}', { event: "sub_agent_spawn", payload: {} }],
    ['{"event":"something_else"}', undefined],
    ['{"event":"sub_agent_spawn"', undefined],
    ["plain", undefined],
  ])("parseV4RuntimeEvent(%j)", (text, expected) => {
    expect(parseV4RuntimeEvent(text)).toEqual(expected);
  });

  it("removes a provider switch, shows other objects and holds an open brace until it balances", () => {
    const r = v4(['{"event":"provider_switched"}\n{"note":1}\n{"open":\n', "1}\ntail\n"]);
    expect(r.events.map((e) => e.event)).toEqual(["provider_switched"]);
    expect(r.text).toBe('{"note":1}\n{"open":\n1}\ntail\n');
  });
});

describe("code-plan lines", () => {
  const cases: Array<[string, string[], string]> = [
    ["a whole line", ['a\n@quelmaris-orvik:{"analysis":"x"}\nb\n'], "a\nb\n"],
    ["a line in two chunks", ["a\n@quelmaris-", 'orvik:{"x":1}\r\nb\n'], "a\nb\n"],
    ["a partial line that cannot become one", ["a\nplain", " text\n"], "a\nplain text\n"],
    ["an indented mention", ['  @quelmaris-orvik:{}\nkeep @quelmaris-orvik:\n'], "keep @quelmaris-orvik:\n"],
  ];
  it.each(cases)("hides %s", (_n, chunks, expected) => {
    let carry = "";
    let text = "";
    for (const c of chunks) {
      const r = hideOrvikLines(c, carry);
      text += r.text;
      carry = r.carry;
    }
    expect(text + carry).toBe(expected);
  });
});

describe("think spans", () => {
  const run = (chunks: string[]) => {
    let state: ThinkState = emptyThinkState;
    let text = "";
    for (const c of chunks) {
      const r = filterThinkSpans(c, state);
      text += r.text;
      state = r.state;
    }
    return { text, state };
  };

  it.each([
    ["a tag split after three characters", ["answer <th", "ink>hidden</think> shown"], "answer  shown"],
    ["a closing tag split", ["<think>a</th", "ink>b"], "b"],
    ["two spans in one chunk", ["x<think>1</think>y<think>2</think>z"], "xyz"],
    ["a span over three chunks", ["<think>", "long", "</think>ok"], "ok"],
    ["a lone < that is no tag", ["a < b", " c"], "a < b c"],
  ])("%s", (_n, chunks, expected) => {
    expect(run(chunks).text).toBe(expected);
  });

  it("keeps back only what may start a tag", () => {
    expect(run(["text<thi"]).state).toEqual({ inside: false, carry: "<thi" });
    expect(run(["<think>zz</"]).state).toEqual({ inside: true, carry: "</" });
  });
});

describe("V3 failure marker", () => {
  const feed = (chunks: string[]) => {
    let carry = "";
    let failed = false;
    for (const c of chunks) {
      const r = detectAgentFailure(c, carry);
      carry = r.carry;
      failed ||= r.failed;
    }
    return { failed, carry };
  };

  it.each([
    ["on one line", ["Error: boom [AGENT_EXECUTION_FAILED]"], true],
    ["over chunks and line ends, in colour", ["Err", "or: x\r\n\x1b[31m", "[AGENT_INCOMPLETE]"], true],
    ["with 4,096 characters between", ["Error:" + "y".repeat(4096) + "[AGENT_INCOMPLETE]"], true],
    ["with 4,097 characters between", ["Error:" + "y".repeat(4097) + "[AGENT_INCOMPLETE]"], false],
    ["without brackets", ["Error: AGENT_EXECUTION_FAILED"], false],
    ["without the error word", ["[AGENT_EXECUTION_FAILED]"], false],
  ])("%s", (_n, chunks, expected) => {
    expect(feed(chunks).failed).toBe(expected);
  });

  it("keeps the last 8,192 characters, never half of a character", () => {
    expect(feed(["a".repeat(9000)]).carry).toHaveLength(8192);
    const carry = feed(["😀".repeat(9000)]).carry;
    expect(codePointLength(carry)).toBe(8192);
    expect(carry.startsWith("😀")).toBe(true);
  });
});

describe("brief framing", () => {
  it.each([
    ["Fix the build", "Fix the build\r\n"],
    ["line one\nline two", "{{{\r\nline one\r\nline two\r\n}}}\r\n"],
  ])("frames %j", (brief, framed) => {
    expect(frameBrief(brief)).toBe(framed);
  });
});

describe("code point counts", () => {
  it("cuts and counts without splitting a surrogate pair", () => {
    expect(codePointLength("a😀b")).toBe(3);
    expect(firstCodePoints("😀😀😀", 2)).toBe("😀😀");
    expect(lastCodePoints("x😀😀", 1)).toBe("😀");
  });
});

// A Main Agent session as the V4 runtime writes it: deck and runtime events,
// think spans, code-plan echoes, colours, CR LF line ends, a wrapped event
// and lines that look like events but are not. "{" and "@" appear only at the
// start of a line, and colours only in plain lines: a partial plain line is
// shown at once, and the rest of it is judged as a line of its own.
const transcript = [
  "\x1b[1;36mTessellane V4\x1b[0m starting\r\n",
  '{"event":"v4_runtime_start","payload":{"provider":"cloud"}}\r\n',
  '@quelmaris-deck:{"type":"agent_start"}\r\n',
  "<think>I should read the files first.\r\nThen plan.</think>Reading the project\r\n",
  '@quelmaris-orvik:{"workspace_type":"web","analysis":"ok","instruction_count":2,"executed":false}\r\n',
  '@quelmaris-deck:{"type":"tool_start","tool":"read_file","index":1}\r\n',
  "\x1b]0;title\x07\x1b[32m✓\x1b[0m read src/main.ts — 120 lines 😀\r\n",
  '{"event":"sub_agent_spawn","agent_id":"a1","task":"Write tests"}\r\n',
  '{"event":"sub_agent_output","agent_id":"a1","payload":{"output":"wrote 3 tests"},"ts":1700000000}\r\n',
  '@quelmaris-deck:{"type":"tool_end","success":true}\r\n',
  '@quelmaris-deck:{"type":"report_ready","markdown":"# Report\\n## Changes\\n## Ri\r\nsks"}\r\n',
  '@quelmaris-deck:{"type": oops}\r\n',
  '{"event":"sub_agent_finish", broken}\r\n',
  '{"note":"not an event"}\r\n',
  "<think>hidden again</think>\r\n",
  '{"event":"provider_switched","payload":{}}\r\n',
  "  \x1b[33mwarning:\x1b[0m slow disk\r\n",
  '@quelmaris-deck:{"type":"run_complete","success":true,"tools":1,"iterations":2,"elapsed":"3s"}\r\n',
  "done.\r\n",
].join("");

const noTimers: Timers = { setTimeout: () => 0, clearTimeout: () => {} };

// Deck events come out in their order and runtime events in theirs; within a
// chunk the deck filter runs first, so how the two interleave depends on cuts.
function runPipeline(chunks: string[], isV4: boolean) {
  const events: Array<["deck", DeckEvent] | ["v4", V4RuntimeEvent]> = [];
  const pipeline = createMainAgentPipeline({
    v4: isV4,
    handleDeckEvent: (e) => events.push(["deck", e]),
    handleV4RuntimeEvent: (e) => events.push(["v4", e]),
    recheckAuth: () => {},
    activity: { mark: () => {}, dispose: () => {} },
    timers: noTimers,
    now: () => 1,
  });
  let shown = "";
  for (const c of chunks) shown += pipeline.feed(c);
  shown += pipeline.end();
  const byKind = (kind: string) => events.filter(([k]) => k === kind).map(([, e]) => e);
  return { events: { deck: byKind("deck"), v4: byKind("v4") }, shown };
}

/** A small seeded generator, so a failing cut can be replayed. */
function random(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

describe("the Main Agent pipeline over a recorded session", () => {
  for (const isV4 of [true, false]) {
    const whole = runPipeline([transcript], isV4);

    it(`${isV4 ? "V4" : "V3"}: one chunk gives the expected events and lines`, () => {
      const deckTypes = whole.events.deck.map((e) => (e as DeckEvent).type);
      expect(deckTypes).toEqual(["agent_start", "tool_start", "tool_end", "report_ready", "run_complete"]);
      const v4Events = whole.events.v4.map((e) => (e as V4RuntimeEvent).event);
      expect(v4Events).toEqual(
        isV4 ? ["v4_runtime_start", "sub_agent_spawn", "sub_agent_output", "provider_switched"] : [],
      );
      const report = whole.events.deck[3] as DeckEvent;
      expect(report.markdown).toBe("# Report\n## Changes\n## Risks");
      // Exactly as the terminal gets it: plain lines raw, with their own line
      // ends and colours; held lines that turned out to be no event cleaned
      // and ended by a bare line feed; nothing at all of a removed line.
      expect(whole.shown).toBe(
        [
          "\x1b[1;36mTessellane V4\x1b[0m starting\r\n",
          ...(isV4 ? [] : ['{"event":"v4_runtime_start","payload":{"provider":"cloud"}}\r\n']),
          "Reading the project\r\n",
          "\x1b]0;title\x07\x1b[32m✓\x1b[0m read src/main.ts — 120 lines 😀\r\n",
          ...(isV4
            ? []
            : [
                '{"event":"sub_agent_spawn","agent_id":"a1","task":"Write tests"}\r\n',
                '{"event":"sub_agent_output","agent_id":"a1","payload":{"output":"wrote 3 tests"},"ts":1700000000}\r\n',
              ]),
          '@quelmaris-deck:{"type": oops}\n',
          isV4 ? '{"event":"sub_agent_finish", broken}\n' : '{"event":"sub_agent_finish", broken}\r\n',
          isV4 ? '{"note":"not an event"}\n' : '{"note":"not an event"}\r\n',
          "\r\n",
          ...(isV4 ? [] : ['{"event":"provider_switched","payload":{}}\r\n']),
          "  \x1b[33mwarning:\x1b[0m slow disk\r\n",
          "done.\r\n",
        ].join(""),
      );
    });

    it(`${isV4 ? "V4" : "V3"}: cut at every position into two chunks, the same`, () => {
      for (let cut = 1; cut < transcript.length; cut++) {
        const r = runPipeline([transcript.slice(0, cut), transcript.slice(cut)], isV4);
        expect(r.events, `cut at ${cut}`).toEqual(whole.events);
        expect(r.shown, `cut at ${cut}`).toBe(whole.shown);
      }
    });

    it(`${isV4 ? "V4" : "V3"}: cut randomly into many chunks, the same`, () => {
      const next = random(isV4 ? 7 : 11);
      for (let round = 0; round < 300; round++) {
        const chunks: string[] = [];
        for (let at = 0; at < transcript.length; ) {
          const size = 1 + Math.floor(next() * (round % 2 ? 8 : 90));
          chunks.push(transcript.slice(at, at + size));
          at += size;
        }
        const r = runPipeline(chunks, isV4);
        expect(r.events, `round ${round}`).toEqual(whole.events);
        expect(r.shown, `round ${round}`).toBe(whole.shown);
      }
    });
  }
});
