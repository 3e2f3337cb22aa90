// What a Main Agent pane does with each piece of its session's output before
// the terminal sees it. One pipeline per session: its carries and failure flag
// begin empty with the session and go with it.
import type { DeckEvent } from "../lib/agentRun";
import type { V4RuntimeEvent } from "../lib/v4";
import {
  detectAgentFailure,
  emptyTaggedCarry,
  emptyThinkState,
  filterDeckEvents,
  filterThinkSpans,
  filterV4RuntimeEvents,
  hideOrvikLines,
  releaseTaggedCarry,
  type TaggedCarry,
  type ThinkState,
} from "./protocol";

export const ACTIVITY_MS = 1_200;
export const AUTH_RECHECK_DELAY_MS = 750;

export const V3_FAILED_TITLE =
  "The V3 agent failed. Review the terminal error and any partial files before retrying.";
export const V4_FINISHED_TITLE = "V4 runtime finished. Review its output and task results.";
export const V4_STOPPED_TITLE = "V4 runtime stopped or failed. Check the terminal output.";

// Account messages of the agent after which its sign-in state may have changed.
const LOGIN_PATTERN =
  /logged in successfully|logged in as|account:|authentication failed|authentification failed|session expired|log out and login again/i;

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

/** The deck's own event when a V4 task's terminal starts. */
export function v4TaskStartEvent(now = Date.now()): DeckEvent {
  return { type: "agent_start", ts: now };
}

/** The deck's own event when the Main Agent session of a V4 workspace ends. */
export function v4SessionEndEvent(code: number | null, now = Date.now()): DeckEvent {
  const success = code === 0;
  return { type: "run_complete", ts: now, success, title: success ? V4_FINISHED_TITLE : V4_STOPPED_TITLE };
}

/** Marks a session active on output and inactive 1,200 ms after the last output; one timer per session. */
export interface ActivityMarker {
  mark(): void;
  dispose(): void;
}

export function createActivityMarker(
  ptyId: string,
  update: (ptyId: string, active: boolean) => void,
  timers: Timers = realTimers,
): ActivityMarker {
  let timer: unknown = null;
  let disposed = false;
  return {
    mark() {
      if (disposed) return;
      if (timer === null) update(ptyId, true);
      else timers.clearTimeout(timer);
      timer = timers.setTimeout(() => {
        timer = null;
        update(ptyId, false);
      }, ACTIVITY_MS);
    },
    dispose() {
      disposed = true;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
  };
}

export interface MainAgentPipelineDeps {
  /** A V4 workspace: no V3 failure detection, and runtime event lines are read. */
  v4: boolean;
  handleDeckEvent(event: DeckEvent): void;
  handleV4RuntimeEvent(event: V4RuntimeEvent): void;
  /** Checks the agent account again (the store's refreshAuth with verification). */
  recheckAuth(): void;
  activity: ActivityMarker;
  timers?: Timers;
  now?: () => number;
}

export interface MainAgentPipeline {
  /** Runs one "pty-output" piece through the filters; returns what the terminal is to show. */
  feed(data: string): string;
  /** The session ended: what the filters still hold, as text, for the terminal to show last. */
  end(): string;
  /** The pane let go of the session: timers stop, nothing more is reported. */
  dispose(): void;
  readonly failed: boolean;
}

export function createMainAgentPipeline(deps: MainAgentPipelineDeps): MainAgentPipeline {
  const timers = deps.timers ?? realTimers;
  const now = deps.now ?? Date.now;
  let deckCarry: TaggedCarry = emptyTaggedCarry;
  let orvikCarry = "";
  let think: ThinkState = emptyThinkState;
  let v4Carry: TaggedCarry = emptyTaggedCarry;
  let failureCarry = "";
  let failed = false;
  let recheck: unknown = null;
  let disposed = false;

  const onDeckEvent = (event: DeckEvent) => {
    if (event.type === "agent_start") {
      failureCarry = "";
      failed = false;
    }
    deps.handleDeckEvent(event);
  };
  const onV4Event = (event: V4RuntimeEvent) => deps.handleV4RuntimeEvent(event);

  const afterDeck = (text: string) => {
    const orvik = hideOrvikLines(text, orvikCarry);
    orvikCarry = orvik.carry;
    const thought = filterThinkSpans(orvik.text, think);
    think = thought.state;
    if (!deps.v4) return thought.text;
    // Only the V4 runtime writes these lines; in a V3 pane an unbalanced line
    // beginning with "{" would otherwise hold back everything after it.
    const v4 = filterV4RuntimeEvents(thought.text, v4Carry, onV4Event);
    v4Carry = v4.carry;
    return v4.text;
  };

  return {
    get failed() {
      return failed;
    },

    feed(data) {
      if (disposed) return "";
      const deck = filterDeckEvents(data, deckCarry, onDeckEvent);
      deckCarry = deck.carry;
      if (!deps.v4 && !failed) {
        const check = detectAgentFailure(data, failureCarry);
        failureCarry = check.carry;
        if (check.failed) {
          failed = true;
          deps.handleDeckEvent({ type: "run_complete", ts: now(), success: false, title: V3_FAILED_TITLE });
        }
      }
      const text = afterDeck(deck.text);
      if (recheck === null && LOGIN_PATTERN.test(data)) {
        recheck = timers.setTimeout(() => {
          recheck = null;
          if (!disposed) deps.recheckAuth();
        }, AUTH_RECHECK_DELAY_MS);
      }
      deps.activity.mark();
      return text;
    },

    end() {
      if (disposed) return "";
      // Held text is output the user has not seen yet; it goes through the
      // later filters as if its line had ended, then whatever they hold.
      let text = releaseTaggedCarry(deckCarry);
      deckCarry = emptyTaggedCarry;
      const orvik = hideOrvikLines(text, orvikCarry);
      text = orvik.text + orvik.carry;
      orvikCarry = "";
      const thought = filterThinkSpans(text, think);
      text = thought.text + (thought.state.inside ? "" : thought.state.carry);
      think = emptyThinkState;
      if (deps.v4) {
        const v4 = filterV4RuntimeEvents(text, v4Carry, onV4Event);
        text = v4.text + releaseTaggedCarry(v4.carry);
        v4Carry = emptyTaggedCarry;
      }
      return text;
    },

    dispose() {
      disposed = true;
      if (recheck !== null) timers.clearTimeout(recheck);
      recheck = null;
      deps.activity.dispose();
    },
  };
}
