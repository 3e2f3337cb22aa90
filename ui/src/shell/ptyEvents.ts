// Terminal events reach the page before the pane that spawned the session
// knows its id (the reader starts before pty_spawn answers), so one router
// listens for all sessions from start-up on and hands each id's events to the
// pane that claims it.
//
// Flow control: the native side sends a session's next output only after the
// page has taken the earlier ones, and it counts an event as taken when the
// promise its listener returned has settled. An output's promise settles when
// the pane's terminal has written it, or when the output is dropped or the
// id released, so the child blocks on its writes instead of the page piling
// up text faster than the terminal can parse it. Each output is acknowledged
// on its own: a session held by its busy terminal holds no other session.
import { listen as listenShell, type UnlistenFn } from "./api";

export const PTY_OUTPUT_EVENT = "pty-output";
export const PTY_EXIT_EVENT = "pty-exit";
export const UNCLAIMED_HOLD_MS = 10_000;

export interface PtyHandlers {
  /** Writes the output; a returned promise settles when the terminal has taken it. */
  output(data: string): Promise<unknown> | void;
  exit(code: number | null): void;
}

type Listen = (event: string, handler: (payload: unknown) => unknown) => Promise<UnlistenFn>;

interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface PtyRouterDeps {
  listen?: Listen;
  holdMs?: number;
  timers?: Timers;
}

export interface PtyRouter {
  /** Subscribes to the terminal events; later calls return the first call's promise. */
  start(): Promise<void>;
  /** Takes the id's events, first those held for it, in order; returns the release. */
  claim(id: string, handlers: PtyHandlers): () => void;
  /** The pane will never claim this id (its spawn was abandoned): drop what is held. */
  discard(id: string): void;
  /** Ids with events held for a claim. */
  heldIds(): string[];
}

interface Settle {
  promise: Promise<void>;
  settle(): void;
}

function settleable(): Settle {
  let settle!: () => void;
  const promise = new Promise<void>((resolve) => (settle = resolve));
  return { promise, settle };
}

type Held = { kind: "output"; data: string; done: Settle } | { kind: "exit"; code: number | null };

interface Claim {
  handlers: PtyHandlers;
  inFlight: Set<Settle>;
}

const realTimers: Timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

const isThenable = (v: unknown): v is PromiseLike<unknown> =>
  typeof v === "object" && v !== null && typeof (v as { then?: unknown }).then === "function";

export function createPtyRouter(deps: PtyRouterDeps = {}): PtyRouter {
  const listen: Listen = deps.listen ?? ((event, handler) => listenShell(event, handler));
  const holdMs = deps.holdMs ?? UNCLAIMED_HOLD_MS;
  const timers = deps.timers ?? realTimers;
  const claims = new Map<string, Claim>();
  const held = new Map<string, { events: Held[]; timer: unknown }>();
  // Ids whose events nobody will take: released, discarded or left unclaimed too long.
  const gone = new Set<string>();
  let started: Promise<void> | null = null;

  const dropHeld = (id: string) => {
    const entry = held.get(id);
    if (!entry) return;
    held.delete(id);
    timers.clearTimeout(entry.timer);
    for (const e of entry.events) if (e.kind === "output") e.done.settle();
  };

  const hold = (id: string, event: Held) => {
    let entry = held.get(id);
    if (!entry) {
      entry = {
        events: [],
        timer: timers.setTimeout(() => {
          dropHeld(id);
          gone.add(id);
        }, holdMs),
      };
      held.set(id, entry);
    }
    entry.events.push(event);
  };

  const deliver = (claim: Claim, data: string): Promise<void> | undefined => {
    let result: unknown;
    try {
      result = claim.handlers.output(data);
    } catch (e) {
      console.error(e);
      return undefined;
    }
    if (!isThenable(result)) return undefined;
    const done = settleable();
    claim.inFlight.add(done);
    const finish = () => {
      claim.inFlight.delete(done);
      done.settle();
    };
    result.then(finish, finish);
    return done.promise;
  };

  const exit = (claim: Claim, code: number | null) => {
    try {
      claim.handlers.exit(code);
    } catch (e) {
      console.error(e);
    }
  };

  const onOutput = (payload: unknown): Promise<void> | undefined => {
    if (typeof payload !== "object" || payload === null) return undefined;
    const { id, data } = payload as { id?: unknown; data?: unknown };
    if (typeof id !== "string" || typeof data !== "string") return undefined;
    const claim = claims.get(id);
    if (claim) return deliver(claim, data);
    if (gone.has(id)) return undefined;
    const done = settleable();
    hold(id, { kind: "output", data, done });
    return done.promise;
  };

  const onExit = (payload: unknown) => {
    if (typeof payload !== "object" || payload === null) return;
    const { id, code } = payload as { id?: unknown; code?: unknown };
    if (typeof id !== "string") return;
    const exitCode = typeof code === "number" ? code : null;
    const claim = claims.get(id);
    if (claim) exit(claim, exitCode);
    else if (!gone.has(id)) hold(id, { kind: "exit", code: exitCode });
  };

  return {
    start() {
      started ??= Promise.all([listen(PTY_OUTPUT_EVENT, onOutput), listen(PTY_EXIT_EVENT, onExit)]).then(
        () => undefined,
        (reason) => {
          // A later start may find the shell ready.
          started = null;
          throw reason;
        },
      );
      return started;
    },

    claim(id, handlers) {
      const claim: Claim = { handlers, inFlight: new Set() };
      gone.delete(id);
      claims.set(id, claim);
      const entry = held.get(id);
      if (entry) {
        held.delete(id);
        timers.clearTimeout(entry.timer);
        for (const e of entry.events) {
          if (e.kind === "exit") {
            exit(claim, e.code);
            continue;
          }
          const written = deliver(claim, e.data);
          if (written) void written.then(e.done.settle);
          else e.done.settle();
        }
      }
      let released = false;
      return () => {
        if (released) return;
        released = true;
        if (claims.get(id) === claim) claims.delete(id);
        gone.add(id);
        for (const done of claim.inFlight) done.settle();
        claim.inFlight.clear();
      };
    },

    discard(id) {
      if (claims.has(id)) return;
      dropHeld(id);
      gone.add(id);
    },

    heldIds() {
      return [...held.keys()];
    },
  };
}

/** The page's one router, started with the application. */
export const ptyRouter = createPtyRouter();
