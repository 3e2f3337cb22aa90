import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge } from "./bridge";
import { BASE, fakeHost, type Route } from "./fakeHost";
import { createWorker, MESSAGES, type PublicationRunner } from "./worker";

async function started(initial: Record<string, unknown>, routes?: Record<string, Route>, runner?: PublicationRunner) {
  const host = fakeHost(initial, routes);
  const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
  expect(await bridge.start()).toBe(true);
  const worker = createWorker({ bridge, base: BASE, runner, now: () => 1000 });
  return { host, bridge, worker };
}

const paired = { pairing: { device_id: "d1" }, scheduleEnabled: true };
const draft = (id: string) => ({ id, platform: "twitter", content: "hello " + id });

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("worker drafts", () => {
  it("reports a draft already in the inbox without adding it again", async () => {
    const old = { ...draft("a"), received_at: 5 };
    const { host, worker } = await started({ ...paired, inbox: [old] }, { poll: () => ({ status: 200, body: { job: draft("a") } }) });
    await worker.poll();
    expect(host.state.inbox).toEqual([old]);
    expect(host.requests.map((r) => r.path)).toEqual(["poll", "jobs/a/result"]);
    expect(host.requests[1].body).toEqual({ status: "ready_for_review" });
    expect(host.state.workerStatus).toEqual({ at: 1000, status: "connected", message: "Checking approved schedule" });
  });

  it("puts a new draft first and drops the oldest past a hundred", async () => {
    const inbox = Array.from({ length: 100 }, (_, i) => ({ ...draft("old" + i), received_at: 100 - i }));
    const { host, worker } = await started({ ...paired, inbox }, { poll: () => ({ status: 200, body: { job: draft("new/1") } }) });
    await worker.poll();
    expect(host.state.inbox).toHaveLength(100);
    expect(host.state.inbox[0]).toEqual({ ...draft("new/1"), received_at: 1000 });
    expect(host.state.inbox[99].id).toBe("old98");
    expect(host.requests[1].path).toBe("jobs/new%2F1/result");
  });

  it.each([
    ["an unknown platform", { id: "x", platform: "myspace", content: "c" }],
    ["content over 5,000 characters", { id: "x", platform: "youtube", content: "c".repeat(5001) }],
    ["a numeric id", { id: 3, platform: "youtube", content: "c" }],
  ])("rejects a draft with %s and records it as needing attention", async (_name, job) => {
    const { host, worker } = await started({ ...paired, inbox: [] }, { poll: () => ({ status: 200, body: { job } }) });
    await worker.poll();
    expect(host.state.inbox).toEqual([]);
    expect(host.state.workerStatus).toEqual({ at: 1000, status: "needs_attention", message: MESSAGES.invalidDraft });
    expect(host.requests.map((r) => r.path)).toEqual(["poll"]);
  });

  it("sends the documented poll body, with no platforms where none are granted", async () => {
    const { host, bridge, worker } = await started({ ...paired }, { poll: () => ({ status: 200, body: {} }) });
    bridge.enabled = false;
    await worker.poll();
    expect(JSON.stringify(host.requests[0].body)).toBe('{"claim_jobs":false,"protocol":2,"cleanup_protocol":1,"version":"0.2.26","platforms":[]}');
    expect(host.state.workerStatus.message).toBe("New jobs paused");
  });
});

describe("worker clean-up orders", () => {
  const history = [
    { id: "p1", status: "failed", payload: { preview_only: true } },
    { id: "p2", status: "failed", payload: { preview_only: true }, post_url: "https://x.com/p/2" },
  ];
  const inbox = [
    { ...draft("i1"), received_at: 1 },
    { ...draft("i2"), received_at: 2 },
  ];

  it.each([
    ["naming the active publication's job", { id: "c1", inbox_ids: [], publication_ids: ["p9"] }, inbox, history],
    ["naming a history entry with a post_url", { id: "c1", inbox_ids: ["i1"], publication_ids: ["p2"] }, inbox, history],
  ])("skips an order %s and does not acknowledge it", async (_name, order, wantInbox, wantHistory) => {
    const { host, worker } = await started(
      { ...paired, inbox, publicationHistory: history, activePublication: { id: "p9", job: { id: "p9" } } },
      { poll: () => ({ status: 200, body: { cleanup: [order] } }) },
    );
    await worker.poll();
    expect(host.state.inbox).toEqual(wantInbox);
    expect(host.state.publicationHistory).toEqual(wantHistory);
    expect(host.requests.map((r) => r.path)).toEqual(["poll"]);
  });

  it("removes the named entries of an eligible order, then acknowledges it", async () => {
    const { host, worker } = await started(
      { ...paired, inbox, publicationHistory: history },
      { poll: () => ({ status: 200, body: { cleanup: [{ id: "c 1", inbox_ids: ["i1"], publication_ids: ["p1"] }] } }) },
    );
    await worker.poll();
    expect(host.state.inbox.map((d: any) => d.id)).toEqual(["i2"]);
    expect(host.state.publicationHistory.map((h: any) => h.id)).toEqual(["p2"]);
    expect(host.requests.map((r) => r.path)).toEqual(["poll", "cleanups/c%201/ack"]);
  });

  it.each([
    ["not an array", { id: "c" }, MESSAGES.invalidCleanup],
    ["eleven orders", Array.from({ length: 11 }, (_, i) => ({ id: "c" + i, inbox_ids: [], publication_ids: [] })), MESSAGES.invalidCleanup],
    ["an order without text id", [{ id: 1, inbox_ids: [], publication_ids: [] }], MESSAGES.invalidSelection],
    ["an id over 100 characters", [{ id: "c", inbox_ids: ["x".repeat(101)], publication_ids: [] }], MESSAGES.invalidSelection],
  ])("refuses %s", async (_name, cleanup, message) => {
    const { host, worker } = await started({ ...paired, inbox }, { poll: () => ({ status: 200, body: { cleanup } }) });
    await worker.poll();
    expect(host.state.workerStatus.message).toBe(message);
    expect(host.state.inbox).toEqual(inbox);
  });
});

describe("worker device calls", () => {
  it("unpairs and switches the schedule off on a 401 from the draft report", async () => {
    const { host, bridge, worker } = await started(
      { ...paired, bindings: { a: {} }, inbox: [] },
      { poll: () => ({ status: 200, body: { job: draft("a") } }), "jobs/a/result": () => ({ status: 401 }) },
    );
    expect(bridge.enabled).toBe(true);
    await worker.poll();
    expect(bridge.enabled).toBe(false);
    expect(host.state.scheduleEnabled).toBe(false);
    expect("pairing" in host.state || "bindings" in host.state || "inbox" in host.state).toBe(false);
    expect(host.state.workerStatus.message).toBe(MESSAGES.expired);
    await worker.poll();
    expect(host.requests).toHaveLength(2);
  });

  it.each([
    ["an error text", { status: 500, body: { error: "Service busy." } }, "Service busy."],
    ["no error text", { status: 503, body: {} }, MESSAGES.unavailable],
    ["a body that is not JSON", { status: 502 }, MESSAGES.unavailable],
  ])("a failing status with %s fails with its message", async (_name, answer, message) => {
    const { worker } = await started(paired, { poll: () => answer });
    await expect(worker.api("poll", {})).rejects.toThrow(message);
  });

  it("refuses a device call without a pairing and makes no request", async () => {
    const { host, worker } = await started({});
    await expect(worker.api("poll")).rejects.toThrow(MESSAGES.notPaired);
    expect(host.actions).not.toContain("http");
  });

  it("cuts a long failure to 300 characters", async () => {
    const { host, worker } = await started(paired, { poll: () => ({ status: 500, body: { error: "e".repeat(400) } }) });
    await worker.poll();
    expect(host.state.workerStatus.message).toBe("e".repeat(300));
  });

  it("makes no call when a poll starts while another runs", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const runner: PublicationRunner = { runPublication: () => gate.then(() => false), startPublication: async () => undefined };
    const { host, worker } = await started(paired, { poll: () => ({ status: 200, body: {} }) }, runner);
    const first = worker.poll();
    await vi.advanceTimersByTimeAsync(0);
    const before = host.actions.length;
    await worker.poll();
    expect(host.actions.length).toBe(before);
    release();
    await first;
    expect(host.requests.map((r) => r.path)).toEqual(["poll"]);
  });

  it("hands a publication to the run and polls again 3.5 s later", async () => {
    const started_: unknown[] = [];
    const runner: PublicationRunner = { runPublication: async () => false, startPublication: async (job) => void started_.push(job) };
    let n = 0;
    const { host, worker } = await started(paired, { poll: () => ({ status: 200, body: n++ === 0 ? { publication: { id: "p" } } : {} }) }, runner);
    await worker.poll();
    expect(started_).toEqual([{ id: "p" }]);
    await vi.advanceTimersByTimeAsync(3499);
    expect(host.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(host.requests).toHaveLength(2);
  });

  it("polls on every heartbeat once started", async () => {
    const { host, worker } = await started(paired, { poll: () => ({ status: 200, body: {} }) });
    worker.init();
    worker.init();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(host.requests).toHaveLength(2);
  });

  it("does not start polling where publishing is unsupported", async () => {
    const { host, worker } = await started(paired, { poll: () => ({ status: 200, body: {} }) });
    await worker.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(host.requests).toHaveLength(0);
  });
});

describe("worker run button", () => {
  it("toggles the schedule with its two messages", async () => {
    const { host, bridge, worker } = await started({ pairing: { device_id: "d" } }, { poll: () => ({ status: 200, body: {} }) });
    expect(bridge.enabled).toBe(false);
    expect(await worker.toggleRun()).toEqual({ message: MESSAGES.scheduleOn });
    expect(host.state.scheduleEnabled).toBe(true);
    expect(host.requests[0].body.claim_jobs).toBe(true);
    expect(await worker.toggleRun()).toEqual({ message: MESSAGES.scheduleOff });
    expect(host.state.scheduleEnabled).toBe(false);
    expect(bridge.enabled).toBe(false);
  });
});

describe("worker pairing", () => {
  it("opens the pairing page from any other page", async () => {
    const { host, worker } = await started({});
    await expect(worker.pair({ id: 7, url: "https://ostrel.test/login" })).rejects.toThrow(MESSAGES.wrongPage);
    expect(host.tabs).toEqual([{ id: 1, url: BASE + "/social-connections" }]);
  });

  it("refuses a second pairing", async () => {
    const { worker } = await started(paired);
    await expect(worker.pair({ id: 7, url: BASE + "/social-connections" })).rejects.toThrow(MESSAGES.alreadyPaired);
  });

  it("stores the pairing in one write and polls once", async () => {
    const { host, worker } = await started({}, { poll: () => ({ status: 200, body: {} }) });
    host.tabs.push({ id: 3, url: BASE + "/social-connections" });
    host.answerPage({ device_id: "dev", token: "tok" });
    expect(await worker.pairFromWindows()).toEqual({ message: MESSAGES.paired });
    expect(host.scripts[0]).toContain('["drelvaunt","https://ostrel.test","/social-connections"]');
    expect(host.actions.filter((a) => a === "storage_set")).toHaveLength(2);
    expect(host.state.pairing).toEqual({ device_id: "dev", token: "tok" });
    expect(host.state.bindings).toEqual({});
    expect(host.state.inbox).toEqual([]);
    expect(host.requests.map((r) => r.path)).toEqual(["poll"]);
  });

  it.each([
    ["its error", { error: "Sign in to Ostrel first." }, "Sign in to Ostrel first."],
    ["nothing", {}, MESSAGES.pairingFailed],
  ])("fails a pairing answer without token with %s", async (_name, answer, message) => {
    const { host, worker } = await started({});
    host.answerPage(answer);
    await expect(worker.pair({ id: 3, url: BASE + "/social-connections" })).rejects.toThrow(message);
    expect(host.state.pairing).toBeUndefined();
  });

  it("needs an owned window on the pairing page for the button", async () => {
    const { worker } = await started({});
    await expect(worker.pairFromWindows()).rejects.toThrow(MESSAGES.noPairingWindow);
  });
});
