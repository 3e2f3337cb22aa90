import { describe, expect, it } from "vitest";
import { createBridge } from "./bridge";
import { BASE, fakeHost, type Route } from "./fakeHost";
import type { ActiveRun } from "./nativeUpload";
import { createPublicationRun, PUBLISH_URLS, RUN_MESSAGES, type NativeInput } from "./publication";
import { createWorker } from "./worker";

type PageFn = (name: string, args: any[]) => unknown;

// The page functions reach the fake as source text applied to JSON arguments;
// the fake answers by the function's name.
function pageCall(declaration: string): { name: string; args: any[] } {
  const name = /^function\(\)\{return \((?:async )?function (\w+)/.exec(declaration)?.[1] ?? "";
  const at = declaration.lastIndexOf(")(...");
  const args = JSON.parse(declaration.slice(at + 5, declaration.length - 3));
  return { name, args };
}

const uuid = "0f4b7d2e-8c1a-4f3b-9e2d-5a6b7c8d9e0f";

function job(over: Record<string, unknown> = {}, media: unknown[] = []) {
  return {
    id: "j1",
    claim_token: "claim-1",
    payload_sha256: "sha-1",
    payload: { platform: "youtube", identity: "@me", caption: "Hello", media, settings: {}, preview_only: false, ...over },
  };
}

interface Setup {
  active?: Record<string, unknown>;
  page?: Record<string, (extra: any, job: any) => unknown>;
  identity?: () => unknown;
  viewport?: () => unknown;
  progress?: Route;
  media?: Uint8Array;
  clock?: { t: number };
}

async function setup(s: Setup = {}) {
  const clock = s.clock ?? { t: 1_000_000 };
  const progress: Route = s.progress ?? (() => ({ status: 200, body: { job: { status: "preparing" } } }));
  const routes: Record<string, Route> = {
    "publications/j1/progress": progress,
    ...(s.media ? { "publications/j1/media/a1": () => ({ status: 200, raw: s.media }) } : {}),
  };
  const initial: Record<string, unknown> = { pairing: { device_id: "d" }, publicationHistory: [] };
  if (s.active) initial.activePublication = s.active;
  const host = fakeHost(initial, routes);
  host.tabs.push({ id: 7, url: "https://studio.youtube.com/" });
  const actions: string[] = [];
  const menu: string[] = [];
  const page: PageFn = (name, args) => {
    if (name === "pageViewport") return s.viewport ? s.viewport() : { width: 1280, height: 900 };
    if (name === "inspectAccount") return s.identity ? s.identity() : { platform: args[0], identity: "@me", source: "menu" };
    if (name === "accountMenuControl") {
      menu.push(args[1]);
      return { opened: true };
    }
    if (name === "publicationPage") {
      const [action, j, extra] = args;
      actions.push(action);
      const answer = s.page?.[action];
      if (answer) return answer(extra, j);
      if (action === "diagnostics") return { controls: ["Upload videos", "Create"] };
      if (action === "receipt") return { post_url: "https://www.youtube.com/watch?v=abcdefghijk", evidence: "composer_confirmation" };
      if (action === "mediaChunk") return { bytes: 0 };
      return { ready: true };
    }
    throw new Error("unexpected page function " + name);
  };
  host.answerPage((declaration: string) => {
    const { name, args } = pageCall(declaration);
    return page(name, args);
  });
  const nativeCalls: { op: string; marker?: unknown; bytes?: number; run?: ActiveRun }[] = [];
  const native: NativeInput = {
    nativeMediaUpload: async (run, bytes, marker) => void nativeCalls.push({ op: "upload", marker, bytes: bytes.length, run }),
    nativeCaptionInsert: async (run, marker) => void nativeCalls.push({ op: "caption", marker, run }),
    nativeNextClick: async (run, marker) => void nativeCalls.push({ op: "next", marker, run }),
    cleanupNativeUpload: async (run) => void nativeCalls.push({ op: "cleanup", run }),
  };
  const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
  expect(await bridge.start()).toBe(true);
  bridge.stop();
  const worker = createWorker({ bridge, base: BASE, now: () => clock.t });
  const run = createPublicationRun({ bridge, base: BASE, api: worker.api, native, now: () => clock.t });
  const reports = () => host.requests.filter((r) => r.path.endsWith("/progress")).map((r) => r.body);
  // Steps until the run ends, with a second between steps.
  const drive = async (limit = 30) => {
    for (let i = 0; i < limit; i++) {
      const more = await run.runPublication();
      clock.t += 1000;
      if (!more) return i + 1;
    }
    throw new Error("the run never ended");
  };
  return { host, run, worker, clock, actions, menu, nativeCalls, reports, drive };
}

const resumed = (phase: string, over: Record<string, unknown> = {}) => ({
  job: job(),
  tabId: 7,
  phase,
  started: 999_000,
  phaseStarted: 999_000,
  identityAttempts: 0,
  ...over,
});

describe("publication run, through to the receipt", () => {
  it("publishes a post with media in order, in chunks, and records the confirmed receipt", async () => {
    const bytes = new Uint8Array(300_000).map((_, i) => i % 251);
    const media = [{ mime: "video/mp4", size: bytes.length, sha256: "ab", name: "clip.mp4", asset_id: "a1" }];
    const chunks: number[] = [];
    const { host, run, actions, reports, drive } = await setup({
      media: bytes,
      progress: (body) =>
        body.status === "publishing" ? { status: 200, body: { job: { status: "publishing", permit: true } } } : { status: 200, body: { job: { id: "j1", status: body.status } } },
      page: {
        mediaChunk: (extra) => {
          chunks.push(atob(extra.data).length);
          return { bytes: 0 };
        },
      },
    });
    await run.startPublication(job({}, media));
    expect(host.tabs.at(-1)?.url).toBe(PUBLISH_URLS.youtube);
    const opened = host.state.activePublication;
    expect(opened).toMatchObject({ tabId: host.tabs.at(-1)?.id, phase: "opening", identityAttempts: 0 });
    expect(opened.started).toBe(opened.phaseStarted);
    await drive();
    expect(actions.filter((a) => a !== "diagnostics")).toEqual([
      "start", "composer", "mediaBegin", "mediaChunk", "mediaChunk", "mediaEnd", "prepare", "submit", "receipt",
    ]);
    expect(chunks).toEqual([262_144, 300_000 - 262_144]);
    const media_get = host.requests.find((r) => r.method === "GET");
    expect(media_get).toMatchObject({ path: "publications/j1/media/a1", claim: "claim-1" });
    expect(reports().map((r) => [r.status, r.message])).toEqual([
      ["preparing", "Opening the platform composer."],
      ["preparing", "Platform composer opened."],
      ["uploading", "Uploading the approved media."],
      ["preparing", "File handed to the platform. Checking its preview."],
      ["preparing", "Preparing the approved caption and media."],
      ["ready", "Post prepared. Checking the active account before publication."],
      ["publishing", "Submitting the approved post."],
      ["published", "Publication confirmed."],
    ]);
    const first = reports()[0];
    expect(Object.keys(first)).toEqual(["claim_token", "payload_sha256", "identity", "status", "message"]);
    expect(first).toMatchObject({ claim_token: "claim-1", payload_sha256: "sha-1", identity: "@me" });
    expect(reports()[3].diagnostic).toMatchObject({ version: "0.2.26", phase: "media", page: { controls: ["Upload videos", "Create"] } });
    expect(reports().at(-1)).toMatchObject({ post_url: "https://www.youtube.com/watch?v=abcdefghijk" });
    expect(host.state.activePublication).toBeUndefined();
    expect(host.state.publicationHistory).toEqual([{ id: "j1", status: "published", tabId: host.tabs.at(-1)?.id }]);
  });

  it("goes from the composer straight to preparation when the post has no media", async () => {
    const { run, actions, drive } = await setup({
      progress: (body) => ({ status: 200, body: { job: body.status === "publishing" ? { status: "publishing", permit: true } : { status: body.status } } }),
    });
    await run.startPublication(job());
    await drive();
    expect(actions.filter((a) => a !== "diagnostics")).toEqual(["start", "composer", "prepare", "submit", "receipt"]);
  });

  it("confirms media first on the platforms that preview it, and sends only the submit with a permit", async () => {
    const bytes = new Uint8Array(10);
    const media = [{ mime: "video/mp4", size: 10, sha256: "ab", name: "c.mp4", asset_id: "a1" }];
    let statusCalls = 0;
    const submits: unknown[] = [];
    const { host, run, actions, reports, drive } = await setup({
      media: bytes,
      progress: (body) => ({ status: 200, body: { job: body.status === "publishing" ? { status: "publishing", permit: true } : { status: body.status } } }),
      page: {
        mediaStatus: () => (++statusCalls < 3 ? { waiting: true } : { ready: true, accepted: true }),
        submit: (extra) => {
          submits.push(extra);
          return { submitted: true };
        },
      },
    });
    host.tabs.push({ id: 8, url: "https://www.tiktok.com/tiktokstudio/upload" });
    await run.startPublication(job({ platform: "tiktok" }, media));
    await drive();
    expect(actions.filter((a) => a === "mediaStatus")).toHaveLength(3);
    expect(reports().filter((r) => r.message === "Checking the uploaded video.")).toHaveLength(2);
    expect(reports().filter((r) => r.message === "The platform’s media preview is ready.")).toHaveLength(1);
    expect(submits).toEqual([{ permit: true }]);
  });

  it("hands the file to native input when the page asks for it, saving the transfer phase first", async () => {
    const bytes = new Uint8Array(10).fill(3);
    const media = [{ mime: "video/mp4", size: 10, sha256: "AB", name: "c.mp4", asset_id: "a1" }];
    let phaseAtBegin: unknown;
    const s = await setup({
      media: bytes,
      page: {
        mediaBegin: () => ({ ready: true, nativeTarget: uuid }),
        nativeBegin: () => {
          phaseAtBegin = s.host.state.activePublication.phase;
          return { ready: true };
        },
        nativeComplete: () => ({ transferred: true }),
        mediaStatus: () => ({ ready: true, accepted: true }),
        prepare: () => ({ waiting: true, nativeCaption: uuid }),
      },
    });
    await s.run.startPublication(job({ platform: "facebook", identity: "@me" }, media));
    for (let i = 0; i < 5; i++) await s.run.runPublication();
    expect(phaseAtBegin).toBe("nativeTransfer");
    expect(s.actions.filter((a) => a.startsWith("native"))).toEqual(["nativeBegin", "nativeComplete"]);
    expect(s.actions).not.toContain("mediaChunk");
    expect(s.nativeCalls.map((c) => [c.op, c.marker, c.bytes])).toEqual([
      ["upload", uuid, 10],
      ["caption", uuid, undefined],
    ]);
    expect(s.nativeCalls[0].run).toMatchObject({ platform: "facebook", identity: "@me", media: { size: 10, sha256: "ab", type: "video/mp4" } });
    expect(s.host.state.activePublication.phase).toBe("prepare");
  });
});

describe("publication run, its failures", () => {
  it.each([
    ["a run resumed after the submission point", { active: resumed("uncertain") }, RUN_MESSAGES.interrupted],
    ["a run resumed mid native transfer", { active: resumed("nativeTransfer") }, RUN_MESSAGES.interrupted],
    ["a run past twelve minutes", { active: resumed("prepare", { started: 1_000_000 - 12 * 60_000 - 1 }) }, RUN_MESSAGES.tooLong],
    ["a timed phase past four minutes", { active: resumed("prepare", { phaseStarted: 1_000_000 - 4 * 60_000 - 1 }), page: { prepare: () => ({ waiting: true }) } }, RUN_MESSAGES.phaseStuck],
    [
      "the service answering publishing without a permit",
      { active: resumed("ready"), progress: () => ({ status: 200, body: { job: { status: "publishing" } } }) },
      RUN_MESSAGES.noPermit,
    ],
    ["another account in the tab", { active: resumed("opening"), identity: () => ({ identity: "@other" }) }, "This tab is signed in as @other. Switch to @me before publishing."],
    [
      "a login screen at opening",
      { active: resumed("opening"), identity: () => ({ identity: null, diagnostic: { code: "LOGIN_OR_VERIFICATION_SCREEN" } }) },
      RUN_MESSAGES.unverified,
    ],
    ["a page error", { active: resumed("prepare"), page: { prepare: () => ({ publicationError: "The caption changed after approval." }) } }, "The caption changed after approval."],
    ["a page that answers nothing", { active: resumed("prepare"), page: { prepare: () => null } }, RUN_MESSAGES.noResult],
  ])("ends %s in needs attention, never submitting", async (_name, s: Setup, message) => {
    const { host, run, actions, reports } = await setup(s);
    expect(await run.runPublication()).toBe(false);
    expect(actions).not.toContain("submit");
    const finish = reports().at(-1);
    expect(finish).toMatchObject({ status: "needs_attention", message });
    expect(finish?.diagnostic).toMatchObject({ version: "0.2.26", page: { page: { controls: ["Upload videos", "Create"] } } });
    expect(host.state.lastDiagnostic).toMatchObject({ code: "PUBLISHING_NEEDS_ATTENTION", platform: "youtube", message });
    expect(host.state.activePublication).toBeUndefined();
    expect(host.state.publicationHistory).toHaveLength(1);
  });

  it("saves the submission point before it asks for the permit, so a lost answer is never clicked again", async () => {
    let phaseAtAsk: unknown;
    const s = await setup({
      active: resumed("ready"),
      progress: (body) => {
        if (body.status === "publishing") {
          phaseAtAsk = s.host.state.activePublication?.phase;
          return { status: 500, body: { error: "lost" } };
        }
        return { status: 200, body: { job: { id: "j1", status: body.status } } };
      },
    });
    expect(await s.run.runPublication()).toBe(false);
    expect(phaseAtAsk).toBe("uncertain");
    expect(s.actions).not.toContain("submit");
    expect(s.reports().at(-1)).toMatchObject({ status: "needs_attention", message: "lost" });
  });

  it("fails the next step of a run whose window the user closed", async () => {
    const { host, run, reports } = await setup({ active: resumed("composer") });
    host.closed.add(7);
    expect(await run.runPublication()).toBe(false);
    expect(reports()).toHaveLength(1);
    expect(reports()[0]).toMatchObject({ status: "needs_attention", message: "The publication window was closed." });
    expect(reports()[0].diagnostic.page.page).toEqual({ error: expect.any(String) });
  });

  it.each([
    ["one byte short", new Uint8Array(9), RUN_MESSAGES.mediaSize],
    ["gone from the service", undefined, RUN_MESSAGES.mediaGone],
  ])("refuses media %s", async (_name, served, message) => {
    const media = [{ mime: "video/mp4", size: 10, sha256: "ab", name: "c.mp4", asset_id: "a1" }];
    // Without served bytes the asset has no route, and the fake answers 404.
    const s = await setup({ active: { ...resumed("media"), job: job({}, media) }, media: served });
    expect(await s.run.runPublication()).toBe(false);
    expect(s.actions).not.toContain("mediaChunk");
    expect(s.reports().map((r) => r.status)).toEqual(["uploading", "needs_attention"]);
    expect(s.reports().at(-1)).toMatchObject({ message });
  });

  it("adds the page's control labels to a composer failure", async () => {
    const { run, reports } = await setup({ active: resumed("composer"), page: { composer: () => ({ publicationError: "The composer did not open." }) } });
    await run.runPublication();
    expect(reports().at(-1)?.message).toBe("The composer did not open. Controls: Upload videos, Create");
  });

  it("keeps one history entry per job, the newest failure first", async () => {
    const { host, run } = await setup({ active: resumed("uncertain") });
    host.state.publicationHistory = [
      { id: "j0", status: "published" },
      { id: "j1", status: "needs_attention", message: "old" },
    ];
    await run.runPublication();
    expect(host.state.publicationHistory.map((h: any) => [h.id, h.tabId])).toEqual([
      ["j1", 7],
      ["j0", undefined],
    ]);
  });

  it("keeps at most fifty publications", async () => {
    const { host, run } = await setup({ active: resumed("uncertain") });
    host.state.publicationHistory = Array.from({ length: 50 }, (_, i) => ({ id: "old" + i }));
    await run.runPublication();
    expect(host.state.publicationHistory).toHaveLength(50);
    expect(host.state.publicationHistory[0].id).toBe("j1");
    expect(host.state.publicationHistory.at(-1).id).toBe("old48");
  });
});

describe("publication run, waiting without failing", () => {
  it("waits up to 25 seconds for the account at opening, opening the menu once, then fails", async () => {
    const clock = { t: 1_000_000 };
    const { host, run, menu, reports } = await setup({ clock, active: resumed("opening"), identity: () => ({ identity: null }) });
    for (const t of [0, 10_000, 24_999]) {
      clock.t = 1_000_000 + t;
      expect(await run.runPublication()).toBe(true);
    }
    expect(menu).toEqual(["open"]);
    expect(reports()).toEqual([]);
    clock.t = 1_000_000 + 25_000;
    expect(await run.runPublication()).toBe(false);
    expect(reports()[0]).toMatchObject({ status: "needs_attention", message: RUN_MESSAGES.unverified });
    expect(host.state.activePublication).toBeUndefined();
  });

  it("closes the menu it opened once the account shows, and goes on", async () => {
    let seen: string | null = null;
    const { host, run, menu } = await setup({ active: resumed("opening"), identity: () => ({ identity: seen }) });
    expect(await run.runPublication()).toBe(true);
    seen = "@me";
    expect(await run.runPublication()).toBe(true);
    expect(menu).toEqual(["open", "close"]);
    expect(host.state.activePublication.phase).toBe("composer");
  });

  it("waits 20 seconds from the ready phase's start for the account before submitting", async () => {
    const clock = { t: 1_000_000 };
    const { run, reports, actions } = await setup({ clock, active: resumed("ready", { phaseStarted: 1_000_000 }), identity: () => ({ identity: null }) });
    clock.t += 19_000;
    expect(await run.runPublication()).toBe(true);
    clock.t += 1_000;
    expect(await run.runPublication()).toBe(false);
    expect(reports().map((r) => r.message)).toEqual([RUN_MESSAGES.finalAccount]);
    expect(actions).not.toContain("submit");
  });

  it("gives a zero viewport 15 seconds, then stops", async () => {
    const clock = { t: 1_000_000 };
    const { host, run, actions, reports } = await setup({ clock, active: resumed("prepare"), viewport: () => ({ width: 0, height: 0 }) });
    expect(await run.runPublication()).toBe(true);
    expect(host.state.activePublication.zeroViewportSince).toBe(1_000_000);
    clock.t += 15_000;
    expect(await run.runPublication()).toBe(true);
    expect(actions.filter((a) => a !== "diagnostics")).toEqual([]);
    clock.t += 1;
    expect(await run.runPublication()).toBe(false);
    expect(reports()[0].message).toBe(RUN_MESSAGES.viewport);
  });

  it("restores a minimized window and counts it", async () => {
    const { host, run } = await setup({ active: resumed("composer") });
    host.windows[7] = { state: "minimized", width: 0, height: 0 };
    expect(await run.runPublication()).toBe(true);
    expect(host.updates).toEqual([{ window: { state: "normal", focused: false, tabId: 7 } }, { active: true, tabId: 7 }]);
    expect(host.state.activePublication).toMatchObject({ windowRestoreCount: 1, windowState: { state: "minimized", width: 0, height: 0 } });
  });
});

describe("publication run, its finish", () => {
  it("re-sends a finish whose report failed, and nothing else", async () => {
    let fail = true;
    const { host, run, actions, reports } = await setup({
      active: resumed("receipt"),
      progress: (body) => (fail ? { status: 500, body: { error: "down" } } : { status: 200, body: { job: { id: "j1", status: body.status } } }),
    });
    expect(await run.runPublication()).toBe(false);
    expect(host.state.activePublication.finishing).toMatchObject({ status: "published", message: "Publication confirmed." });
    expect(host.state.publicationHistory).toEqual([]);
    const pageCalls = actions.length;
    fail = false;
    expect(await run.runPublication()).toBe(false);
    expect(actions).toHaveLength(pageCalls);
    expect(reports().map((r) => r.status)).toEqual(["published", "published"]);
    expect(reports()[1]).toMatchObject({ post_url: "https://www.youtube.com/watch?v=abcdefghijk" });
    expect(host.state.activePublication).toBeUndefined();
    expect(host.state.publicationHistory).toEqual([{ id: "j1", status: "published", tabId: 7 }]);
  });

  it("finishes a preview with the service's result and removes the temporary upload", async () => {
    const { host, run, reports, nativeCalls } = await setup({
      active: resumed("ready", { nativeDownloadName: "Quelmaris Social/Temporary Uploads/x.mp4", nativeDownloadId: 4 }),
      progress: (body) =>
        body.status === "publishing"
          ? { status: 200, body: { job: { status: "preview_ready", result: { preview: "ok" } } } }
          : { status: 200, body: { job: { id: "j1", status: body.status } } },
    });
    expect(await run.runPublication()).toBe(false);
    expect(reports().at(-1)).toMatchObject({ status: "preview_ready", preview: "ok" });
    expect(nativeCalls.map((c) => [c.op, c.run?.upload])).toEqual([["cleanup", { id: 4, name: "Quelmaris Social/Temporary Uploads/x.mp4" }]]);
    expect(host.state.activePublication).toBeUndefined();
  });

  it("finishes on the service's word when the page shows no link yet", async () => {
    const { host, run, reports } = await setup({
      active: resumed("receipt"),
      page: { receipt: () => ({ waiting: true, message: "The platform has not returned a confirmed post link yet." }) },
      progress: (body) =>
        body.status === "publishing"
          ? { status: 200, body: { job: { status: "published", result: { post_url: "https://youtu.be/abcdefghijk" } } } }
          : { status: 200, body: { job: { id: "j1", status: body.status } } },
    });
    expect(await run.runPublication()).toBe(false);
    expect(reports().map((r) => [r.status, r.message])).toEqual([
      ["publishing", "The platform has not returned a confirmed post link yet."],
      ["published", "Publication confirmed."],
    ]);
    expect(reports()[1].post_url).toBe("https://youtu.be/abcdefghijk");
    expect(host.state.publicationHistory[0].id).toBe("j1");
  });

  it("starts nothing new while a run is still finishing", async () => {
    const { host, run } = await setup({ active: resumed("receipt", { finishing: { status: "published", message: "m" } }) });
    const tabs = host.tabs.length;
    await run.startPublication({ ...job(), id: "j2" });
    expect(host.tabs).toHaveLength(tabs);
    expect(host.state.activePublication.job.id).toBe("j1");
  });
});

describe("the worker sequencing the run", () => {
  it("starts a handed-out publication and advances it on the follow-up poll", async () => {
    const host = fakeHost({ pairing: { device_id: "d" }, scheduleEnabled: true }, {
      poll: () => ({ status: 200, body: { publication: job({ platform: "twitter" }) } }),
      "publications/j1/progress": () => ({ status: 200, body: { job: { status: "preparing" } } }),
    });
    host.answerPage((declaration: string) => {
      const { name } = pageCall(declaration);
      if (name === "pageViewport") return { width: 10, height: 10 };
      if (name === "inspectAccount") return { identity: "@me" };
      return { ready: true };
    });
    const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
    await bridge.start();
    bridge.stop();
    let worker: ReturnType<typeof createWorker>;
    const native = {} as NativeInput;
    const run = createPublicationRun({ bridge, base: BASE, api: (p, d) => worker.api(p, d), native, now: () => 5 });
    worker = createWorker({ bridge, base: BASE, runner: run, now: () => 5 });
    await worker.poll();
    expect(host.tabs.at(-1)?.url).toBe("https://x.com/home");
    expect(host.state.activePublication.phase).toBe("opening");
    await worker.poll();
    expect(host.state.activePublication.phase).toBe("composer");
    expect(host.requests.map((r) => r.path)).toEqual(["poll", "publications/j1/progress"]);
  });

  it("refuses a publication it cannot run", async () => {
    const { run } = await setup();
    await expect(run.startPublication({ id: "j1", payload: { platform: "myspace" } })).rejects.toThrow(RUN_MESSAGES.invalid);
  });
});
