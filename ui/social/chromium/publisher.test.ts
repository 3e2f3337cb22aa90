// The publisher run from the built console against small fixture pages. The
// fixtures follow the account of each site the publisher was written from (its
// controls, labels and test identifiers), not the live sites. Timed cases move
// the times kept in the page state back instead of waiting.
import { createHash } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startHarness, type Harness } from "./harness";
import { isMarker } from "../nativeUpload";

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const doc = (body: string, script = "") =>
  `<!doctype html><html lang="en"><head><style>body{margin:0;font:14px sans-serif} button,[role=radio]{display:inline-block;min-width:40px;min-height:20px}</style></head><body>${body}<script>${script}</script></body></html>`;

let jobs = 0;
function job(platform: string, more: { caption?: string; media?: object[]; settings?: object } = {}) {
  jobs++;
  return {
    id: `job-${jobs}`,
    payload_sha256: `sha-${jobs}`,
    payload: { platform, caption: more.caption ?? "Hello from the test", media: more.media ?? [], settings: more.settings ?? {} },
  };
}

/** One page step, as the run makes it: in the console's isolated world, with transport. */
const act = (tabId: number, action: string, j: object, extra: unknown = null) =>
  h.inConsole<any>(
    "const [r] = await mod.bridge.chrome.scripting.executeScript({ target: { tabId: arg[0] }, func: mod.publicationPage, args: [arg[1], arg[2], arg[3], true] }); return r.result;",
    [tabId, action, j, extra],
  );

/** Moves a time kept in the page state back by `ms`. */
const age = (tabId: number, key: string, ms: number) =>
  h.inConsole<any>(
    "await mod.bridge.chrome.scripting.executeScript({ target: { tabId: arg[0] }, func: (k, ms) => { globalThis.__quelmarisPublication[k] -= ms; }, args: [arg[1], arg[2]] }); return null;",
    [tabId, key, ms],
  );

/** Runs `body` with `s` bound to the page state in the isolated world. */
const poke = (tabId: number, body: string) =>
  h.inConsole(
    "await mod.bridge.chrome.scripting.executeScript({ target: { tabId: arg[0] }, func: new Function('const s = globalThis.__quelmarisPublication; ' + arg[1]) }); return null;",
    [tabId, body],
  );

async function until(tabId: number, action: string, j: object, extra: unknown = null, limit = 12) {
  const seen: any[] = [];
  for (let i = 0; i < limit; i++) {
    const r = await act(tabId, action, j, extra);
    seen.push(r);
    if (!r?.waiting) return { last: r, seen };
  }
  return { last: seen[seen.length - 1], seen };
}

let pageNo = 0;
const open = (origin: string, html: string, path = "/") => h.openTab(`${origin}${path}?n=${++pageNo}`, html);
const main = (tabId: number) => h.tab(tabId).page;

/** Asks `prepare` for the caption editor and fills the marked editor as native typing would. */
async function typeCaptionNatively(tab: number, j: object) {
  const mark = (await act(tab, "prepare", j)).nativeCaption;
  await main(tab).evaluate((m) => {
    document.querySelector(`[data-quelmaris-native-caption="${m}"]`)!.textContent = "Hello from the test";
  }, mark);
}

const xComposer = doc(
  `<a href="https://x.com/alice/status/111">earlier</a>
   <div data-testid="tweetTextarea_0" contenteditable="true" role="textbox" style="min-height:40px"></div>
   <button data-testid="tweetButton">Post</button>`,
  `window.clicks = 0;
   document.querySelector('[data-testid=tweetButton]').addEventListener('click', () => {
     window.clicks++;
     const box = document.createElement('div');
     box.setAttribute('role', 'alert');
     box.innerHTML = 'Your post was sent. <a href="https://x.com/alice/status/111">View</a>';
     document.body.append(box);
   });`,
);

describe("page state", () => {
  it("keeps one job's state, refuses another job and notices a reload", async () => {
    const tab = await open("https://x.com", xComposer, "/compose/post");
    const first = job("twitter");
    expect(await act(tab, "start", first)).toEqual({ started: true });
    expect(await act(tab, "composer", first)).toEqual({ ready: true });
    expect(await act(tab, "start", first)).toEqual({ started: true });
    // The second start kept the state: its steps count goes on.
    const steps = await h.inConsole<number>(
      "const [r] = await mod.bridge.chrome.scripting.executeScript({ target: { tabId: arg }, func: () => globalThis.__quelmarisPublication.steps }); return r.result;",
      tab,
    );
    expect(steps).toBe(1);
    expect(await act(tab, "start", job("twitter"))).toEqual({ publicationError: "Another post is already being prepared in this tab." });
    expect(await act(tab, "dance", first)).toEqual({ publicationError: "Unsupported publication operation." });
    await main(tab).reload();
    expect(await act(tab, "composer", first)).toEqual({
      publicationError: "The page was reloaded during production. Inspect the platform before retrying.",
    });
  });

  it.each([
    ["another site", "https://x.example", "/", "The publishing tab changed websites."],
    ["a login path", "https://x.com", "/i/flow/login", "Complete the platform login or verification in this tab, then review the job in Ostrel."],
  ])("stops on %s", async (_name, origin, path, message) => {
    const tab = await open(origin, xComposer, path);
    expect(await act(tab, "start", job("twitter"))).toEqual({ publicationError: message });
  });
});

describe("diagnostics", () => {
  it("trims file inputs first to stay within 4,200 characters", async () => {
    const wide = "ü".repeat(110);
    const body =
      Array.from({ length: 5 }, (_, i) => `<h2>${wide}${i}</h2>`).join("") +
      Array.from({ length: 3 }, (_, i) => `<div role="alert">Alert ${i}</div>`).join("") +
      Array.from({ length: 12 }, (_, i) => `<input type="file" accept="video/mp4,video/quicktime,video/webm,image/jpeg,image/png,image/${i}">`).join("");
    const tab = await open("https://x.com", doc(body), "/compose/post");
    const record = await act(tab, "diagnostics", job("twitter"));
    const size = JSON.stringify(record).replace(/[^\x00-\x7f]/g, "······").length;
    expect(size).toBeLessThanOrEqual(4200);
    expect(record.fileInputs.length).toBeGreaterThan(0);
    expect(record.fileInputs.length).toBeLessThan(8);
    expect(record.alerts).toHaveLength(3);
    expect(record.headings).toHaveLength(5);
  });
});

describe("media transfer", () => {
  const bytes = Buffer.from("0123456789abcdefghij");
  const sha = createHash("sha256").update(bytes).digest("hex");
  const item = (sha256 = sha) => ({ mime: "video/mp4", size: bytes.length, sha256, name: "clip.mp4", asset_id: "a1" });
  const record = `const got = (f) => f.arrayBuffer().then((b) => { document.body.dataset.got = f.name + '|' + f.type + '|' + new TextDecoder().decode(b); });`;
  const studio = doc(`<input type="file" accept="video/*">`, `${record} document.querySelector('input').addEventListener('change', (e) => got(e.target.files[0]));`);
  const tiktok = doc(
    `<div data-e2e="select_video_container" style="width:300px;height:200px"><button>Select video</button></div>`,
    `${record} const c = document.querySelector('[data-e2e=select_video_container]');
     c.addEventListener('dragover', (e) => e.preventDefault());
     c.addEventListener('drop', (e) => { e.preventDefault(); got(e.dataTransfer.files[0]); });`,
  );
  const got = (tab: number) => main(tab).evaluate(() => new Promise((r) => setTimeout(() => r(document.body.dataset.got ?? null), 100)));

  it.each([
    ["input", "youtube", "https://studio.youtube.com", studio],
    ["drop", "tiktok", "https://www.tiktok.com", tiktok],
  ])("delivers the approved file in %s mode", async (_mode, platform, origin, html) => {
    const tab = await open(origin, html, "/upload");
    const j = job(platform, { media: [item()] });
    await act(tab, "start", j);
    expect(await act(tab, "mediaBegin", j)).toEqual({ ready: true });
    expect(await act(tab, "mediaChunk", j, { data: bytes.subarray(0, 12).toString("base64") })).toEqual({ bytes: 12 });
    expect(await act(tab, "mediaChunk", j, { data: bytes.subarray(12).toString("base64") })).toEqual({ bytes: 20 });
    expect(await act(tab, "mediaEnd", j)).toEqual({ transferred: true, accepted: platform !== "tiktok" });
    expect(await got(tab)).toBe(`clip.mp4|video/mp4|${bytes.toString()}`);
  });

  it("refuses one byte over the size, a bad digest and bad input, handing nothing over", async () => {
    const tab = await open("https://studio.youtube.com", studio, "/upload");
    const j = job("youtube", { media: [item("0".repeat(64))] });
    await act(tab, "start", j);
    await act(tab, "mediaBegin", j);
    expect(await act(tab, "mediaChunk", j, { data: 42 })).toEqual({ publicationError: "Invalid media transfer." });
    expect(await act(tab, "mediaChunk", j, { data: bytes.subarray(0, 15).toString("base64") })).toEqual({ bytes: 15 });
    expect(await act(tab, "mediaChunk", j, { data: Buffer.alloc(6).toString("base64") })).toEqual({
      publicationError: "The media exceeds its approved size.",
    });
    expect(await act(tab, "mediaEnd", j)).toEqual({ publicationError: "Media upload interrupted." });
    expect(await act(tab, "mediaChunk", j, { data: bytes.subarray(15).toString("base64") })).toEqual({ bytes: 20 });
    expect(await act(tab, "mediaEnd", j)).toEqual({ publicationError: "The media integrity check failed." });
    expect(await got(tab)).toBeNull();
    expect(await main(tab).evaluate(() => document.querySelector("input")!.files!.length)).toBe(0);
  });

  it("fails TikTok's status when Select video is still shown 30 seconds after the hand-over", async () => {
    const tab = await open("https://www.tiktok.com", tiktok, "/upload");
    const j = job("tiktok", { media: [item()] });
    await act(tab, "start", j);
    expect(await act(tab, "mediaStatus", j)).toEqual({ publicationError: "No media handoff was made." });
    await act(tab, "mediaBegin", j);
    await act(tab, "mediaChunk", j, { data: bytes.toString("base64") });
    await act(tab, "mediaEnd", j);
    expect((await act(tab, "mediaStatus", j)).waiting).toBe(true);
    await age(tab, "transferredAt", 29_000);
    expect((await act(tab, "mediaStatus", j)).waiting).toBe(true);
    await age(tab, "transferredAt", 1_500);
    expect(await act(tab, "mediaStatus", j)).toEqual({ publicationError: "TikTok still shows Select video. The video has not been accepted." });
  });
});

describe("caption by native typing", () => {
  const instagram = doc(`<div role="dialog"><textarea aria-label="Write a caption..."></textarea><button>Share</button></div>`);
  const type = (tab: number, text: string) =>
    main(tab).evaluate((t) => {
      (document.querySelector("textarea") as HTMLTextAreaElement).value = t;
    }, text);

  it.each([
    ["exact at the first attempt", ["Hello from the test"], { waiting: true }],
    ["exact at the retry", ["Hello from", "Hello from the test"], { waiting: true }],
    [
      "never exact",
      ["Hello from", "Hello from the tes"],
      { publicationError: "The platform did not retain the exact approved caption after native text entry." },
    ],
  ])("%s", async (_name, typed, outcome) => {
    const tab = await open("https://www.instagram.com", instagram, "/");
    const j = job("instagram");
    await act(tab, "start", j);
    const first = await act(tab, "prepare", j);
    expect(Object.keys(first)).toEqual(["waiting", "nativeCaption"]);
    const mark = first.nativeCaption;
    // Native input refuses anything but a UUID-shaped marker.
    expect(isMarker(mark)).toBe(true);
    expect(await main(tab).evaluate(() => document.querySelector("textarea")!.getAttribute("data-quelmaris-native-caption"))).toBe(mark);
    await type(tab, typed[0]);
    if (typed.length > 1) {
      expect(await act(tab, "prepare", j)).toEqual({
        waiting: true,
        nativeCaption: mark,
        message: "Replacing the incomplete caption after the editor settled.",
      });
      await type(tab, typed[1]);
    }
    expect(await act(tab, "prepare", j)).toEqual(outcome);
    if (!("publicationError" in outcome)) {
      expect(await main(tab).evaluate(() => document.querySelector("textarea")!.hasAttribute("data-quelmaris-native-caption"))).toBe(false);
      expect(await act(tab, "prepare", j)).toEqual({ ready: true });
    }
  });
});

describe("YouTube details", () => {
  const radio = (name: string, label: string) => `<div role="radio" name="${name}" aria-checked="false">${label}</div>`;
  const group = (n: number) =>
    `<section><h3>Altered content</h3><div>${radio(`g${n}-yes`, "Yes")}${radio(`g${n}-no`, "No")}</div></section>`;
  const form = (more: string) =>
    doc(
      `<div id="title-textarea"><div id="textbox" contenteditable="true" style="min-height:20px"></div></div>
       <div id="description-textarea"><div id="textbox" contenteditable="true" style="min-height:20px"></div></div>
       ${radio("VIDEO_MADE_FOR_KIDS_NOT_MFK", "No, it's not made for kids")}
       ${radio("PUBLIC", "Public")}
       ${more}`,
      `document.addEventListener('click', (e) => { const r = e.target.closest('[role=radio]'); if (r) r.setAttribute('aria-checked', 'true'); });`,
    );
  const settings = { title: "A title", visibility: "public", made_for_kids: false, paid_promotion: false, synthetic_media: false };
  const checked = (tab: number) =>
    main(tab).evaluate(() => Array.from(document.querySelectorAll('[aria-checked="true"]')).map((el) => el.getAttribute("name")));

  it("uses the named radios when two altered-content groups are shown", async () => {
    const tab = await open(
      "https://studio.youtube.com",
      form(group(1) + group(2) + radio("VIDEO_HAS_ALTERED_CONTENT_NO", "No") + `<button id="done-button">Publish</button>`),
      "/video/x/edit",
    );
    const j = job("youtube", { settings });
    await act(tab, "start", j);
    const { last, seen } = await until(tab, "prepare", j);
    expect(last).toEqual({ ready: true });
    expect(seen.map((r) => r.message).filter(Boolean)).toContain("Confirming the generated-content setting.");
    expect(await checked(tab)).toEqual(["VIDEO_MADE_FOR_KIDS_NOT_MFK", "PUBLIC", "VIDEO_HAS_ALTERED_CONTENT_NO"]);
    expect(await main(tab).evaluate(() => (document.querySelector("#title-textarea #textbox") as HTMLElement).innerText)).toBe("A title");
  });

  it("is ready without an altered-content control once the done button exists", async () => {
    const tab = await open("https://studio.youtube.com", form(""), "/video/x/edit");
    const j = job("youtube", { settings });
    await act(tab, "start", j);
    const before = await until(tab, "prepare", j, null, 6);
    expect(before.last).toEqual({ waiting: true, message: "Waiting for the AI use / Verwendung von KI setting." });
    await main(tab).evaluate(() => document.body.insertAdjacentHTML("beforeend", '<button id="done-button">Publish</button>'));
    expect((await until(tab, "prepare", j)).last).toEqual({ ready: true });
  });
});

describe("submission and receipt", () => {
  it("presses once under the permit and refuses a second press", async () => {
    const tab = await open("https://x.com", xComposer, "/compose/post");
    const j = job("twitter");
    await act(tab, "start", j);
    expect(await act(tab, "submit", j, { permit: true })).toEqual({ publicationError: "A unique publication permit is required." });
    expect((await until(tab, "prepare", j)).last).toEqual({ ready: true });
    expect(await act(tab, "submit", j, {})).toEqual({ publicationError: "A unique publication permit is required." });
    expect(await act(tab, "submit", j, { permit: true })).toEqual({ submitted: true });
    expect(await act(tab, "submit", j, { permit: true })).toEqual({ publicationError: "A unique publication permit is required." });
    expect(await main(tab).evaluate(() => (window as any).clicks)).toBe(1);
  });

  it("stops when the caption was edited after preparation", async () => {
    const tab = await open("https://x.com", xComposer, "/compose/post");
    const j = job("twitter");
    await act(tab, "start", j);
    expect((await until(tab, "prepare", j)).last).toEqual({ ready: true });
    await main(tab).evaluate(() => {
      document.querySelector("[data-testid=tweetTextarea_0]")!.textContent = "Hello from someone else";
    });
    expect(await act(tab, "submit", j, { permit: true })).toEqual({ publicationError: "The caption changed after approval." });
    expect(await main(tab).evaluate(() => (window as any).clicks)).toBe(0);
  });

  it("takes only a new post link in a success box as the receipt", async () => {
    const tab = await open("https://x.com", xComposer, "/compose/post");
    const j = job("twitter");
    await act(tab, "start", j);
    expect(await act(tab, "receipt", j)).toEqual({ publicationError: "Publication was not submitted from this job." });
    await until(tab, "prepare", j);
    await act(tab, "submit", j, { permit: true });
    // The success box only links the post that was there at start.
    expect(await act(tab, "receipt", j)).toEqual({ waiting: true, message: "The platform has not returned a confirmed post link yet." });
    await main(tab).evaluate(() =>
      document.querySelector("[role=alert]")!.insertAdjacentHTML("beforeend", ' <a href="https://x.com/alice/status/222?s=20">Open</a>'),
    );
    expect(await act(tab, "receipt", j)).toEqual({ post_url: "https://x.com/alice/status/222", evidence: "composer_confirmation" });
  });

  it("accepts on YouTube a watch link that was already on the page", async () => {
    const watch = "https://www.youtube.com/watch?v=abcdefghijk";
    const tab = await open(
      "https://studio.youtube.com",
      doc(
        `<a href="${watch}">earlier</a><button id="done-button">Publish</button>`,
        `document.querySelector('#done-button').addEventListener('click', () => document.body.insertAdjacentHTML('beforeend', '<div role="dialog">Video published<br><a href="${watch}">${watch}</a></div>'));`,
      ),
      "/video/x/edit",
    );
    const j = job("youtube", { caption: "" });
    await act(tab, "start", j);
    // Force readiness directly: this case is about the receipt only.
    await h.inConsole(
      "await mod.bridge.chrome.scripting.executeScript({ target: { tabId: arg }, func: () => { globalThis.__quelmarisPublication.ready = true; } }); return null;",
      tab,
    );
    expect(await act(tab, "submit", j, { permit: true })).toEqual({ submitted: true });
    expect(await act(tab, "receipt", j)).toEqual({ post_url: watch, evidence: "composer_confirmation" });
  });
});

describe("Facebook's Next screens", () => {
  // Screen 0 holds the caption; a Next press moves to flow[current]; a screen
  // with `post` shows the publish control instead of Next.
  const composer = (screens: { heading: string; post?: boolean }[], flow: number[]) =>
    doc(
      `<div role="dialog" aria-label="Create post">${screens
        .map(
          (sc, i) => `<section data-screen="${i}" style="display:${i ? "none" : "block"}"><h2>${sc.heading}</h2>${
            i === 0 ? '<div contenteditable="true" role="textbox" aria-label="What is on your mind" style="min-height:20px"></div>' : ""
          }${sc.post ? "<div role=button>Post</div>" : "<div role=button>Next</div>"}</section>`,
        )
        .join("")}</div>`,
      `const flow = ${JSON.stringify(flow)}; let at = 0;
       document.addEventListener('click', (e) => {
         if (!e.target.closest('[role=button]') || e.target.textContent !== 'Next') return;
         at = flow[at];
         document.querySelectorAll('[data-screen]').forEach((el) => { el.style.display = Number(el.dataset.screen) === at ? 'block' : 'none'; });
       });`,
    );
  const step = async (tab: number, j: object) => {
    const r = await act(tab, "prepare", j);
    if (r.nativeNext)
      await main(tab).evaluate((m) => (document.querySelector(`[data-quelmaris-native-next="${m}"]`) as HTMLElement).click(), r.nativeNext);
    return r;
  };
  const settleAndPress = async (tab: number, j: object) => {
    expect(await act(tab, "prepare", j)).toEqual({ waiting: true, message: "Waiting for Facebook’s upload controls to settle." });
    await poke(tab, "s.facebookUploadSettledAt -= 1500;");
    return step(tab, j);
  };
  const pressed = { waiting: true, nativeNext: expect.any(String), message: "Reviewing Facebook’s final publication settings." };

  async function begin(screens: { heading: string; post?: boolean }[], flow: number[]) {
    const tab = await open("https://www.facebook.com", composer(screens, flow), "/");
    const j = job("facebook", { caption: "Hello from the test" });
    await act(tab, "start", j);
    expect(await act(tab, "composer", j)).toEqual({ ready: true });
    await typeCaptionNatively(tab, j);
    expect(await act(tab, "prepare", j)).toEqual({ waiting: true });
    return { tab, j };
  }

  it("goes through the screens to the publish control", async () => {
    const { tab, j } = await begin([{ heading: "Create post" }, { heading: "Post settings", post: true }], [1, 1]);
    expect(await settleAndPress(tab, j)).toEqual(pressed);
    expect(await act(tab, "prepare", j)).toEqual({ ready: true });
  });

  it("fails on a return to an earlier screen", async () => {
    const { tab, j } = await begin([{ heading: "Create post" }, { heading: "Post settings" }], [1, 0]);
    expect(await settleAndPress(tab, j)).toEqual(pressed);
    expect(await settleAndPress(tab, j)).toEqual(pressed);
    expect(await settleAndPress(tab, j)).toEqual({ publicationError: "Facebook returned to an earlier publication screen." });
  });

  it("fails on a fifth screen", async () => {
    const screens = ["Create post", "Audience", "Schedule", "Boost", "Review"].map((heading) => ({ heading }));
    const { tab, j } = await begin(screens, [1, 2, 3, 4, 4]);
    for (let i = 0; i < 4; i++) expect(await settleAndPress(tab, j)).toEqual(pressed);
    expect(await settleAndPress(tab, j)).toEqual({
      publicationError: "Facebook showed too many publication steps. Inspect its current screen before continuing.",
    });
  });

  it("fails after two presses that change nothing", async () => {
    const { tab, j } = await begin([{ heading: "Create post" }], [0]);
    expect(await settleAndPress(tab, j)).toEqual(pressed);
    expect(await act(tab, "prepare", j)).toEqual({ waiting: true, message: "Waiting for Facebook’s next screen." });
    await poke(tab, "s.facebookNextStages[s.facebookNextStages.length - 1].at -= 10500;");
    expect(await step(tab, j)).toEqual(pressed);
    expect(await act(tab, "prepare", j)).toEqual({ waiting: true, message: "Waiting for Facebook’s next screen." });
    await poke(tab, "s.facebookNextStages[s.facebookNextStages.length - 1].at -= 10500;");
    expect(await act(tab, "prepare", j)).toEqual({ publicationError: "Facebook did not advance after two Next attempts. Nothing was published." });
  });
});

describe("TikTok's guards", () => {
  const intro = `document.addEventListener('click', (e) => { const d = e.target.closest('[role=dialog]'); if (d && e.target.matches('button')) d.remove(); });`;
  it.each([
    [
      "an editor error stops every action but diagnostics",
      doc(`<p>Something went wrong</p><button>Try again</button>`),
      "start",
      { publicationError: "TikTok could not load the video editor. Its page shows “Try again”. This job has stopped; nothing was published." },
    ],
    [
      "an unfinished edit stops the composer",
      doc(`<input type="file" accept="video/*"><button>Discard</button>`),
      "composer",
      {
        publicationError:
          "TikTok has an unfinished edit. Save it or choose Discard / Verwerfen in that tab, then retry this post in Ostrel. No new video was uploaded.",
      },
    ],
    [
      "an introductory dialog is closed first",
      doc(`<input type="file" accept="video/*"><div role="dialog"><p>Automatic content checks</p><button>Cancel</button></div>`, intro),
      "composer",
      { waiting: true, message: "Closing TikTok’s introductory setup." },
    ],
  ])("%s", async (_name, html, action, outcome) => {
    const tab = await open("https://www.tiktok.com", html, "/tiktokstudio/upload");
    const j = job("tiktok");
    if (action !== "start") expect(await act(tab, "start", j)).toEqual({ started: true });
    expect(await act(tab, action, j)).toEqual(outcome);
    expect((await act(tab, "diagnostics", j)).path).toBe("/tiktokstudio/upload");
  });

  it("closes the introductory dialog once, then opens the composer", async () => {
    const tab = await open(
      "https://www.tiktok.com",
      doc(`<input type="file" accept="video/*"><div role="dialog"><p>New editing features</p><button>Got it</button></div>`, intro),
      "/tiktokstudio/upload",
    );
    const j = job("tiktok");
    await act(tab, "start", j);
    expect(await act(tab, "composer", j)).toEqual({ waiting: true, message: "Closing TikTok’s introductory setup." });
    expect(await main(tab).evaluate(() => document.querySelectorAll("[role=dialog]").length)).toBe(0);
    expect(await act(tab, "composer", j)).toEqual({ ready: true });
  });

  it("turns on the AI label and confirms its dialog", async () => {
    const tab = await open(
      "https://www.tiktok.com",
      doc(
        `<div contenteditable="true" role="textbox" style="min-height:20px"></div>
         <div data-e2e="aigc_container"><span>AI-generated content</span><div role="switch" aria-checked="false" style="width:30px;height:16px"></div></div>
         <button>Post</button>`,
        `document.querySelector('[role=switch]').addEventListener('click', () => document.body.insertAdjacentHTML('beforeend',
           '<div role="dialog"><h2>Turn on AI-generated content label</h2><button id="on">Turn on</button></div>'));
         document.addEventListener('click', (e) => { if (e.target.id === 'on') { document.querySelector('[role=switch]').setAttribute('aria-checked', 'true'); e.target.closest('[role=dialog]').remove(); } });`,
      ),
      "/tiktokstudio/upload",
    );
    const j = job("tiktok", { settings: { synthetic_media: true } });
    await act(tab, "start", j);
    await typeCaptionNatively(tab, j);
    const { last, seen } = await until(tab, "prepare", j);
    expect(seen.map((r) => r.message ?? null)).toEqual([null, "Confirming the generated-content label.", "Confirming TikTok’s AI label.", null]);
    expect(last).toEqual({ ready: true });
  });
});

describe("Instagram", () => {
  const select = doc(
    `<div role="dialog"><h2>Create new post</h2><input type="file" accept="video/mp4,image/jpeg" style="display:none"><button>Select from computer</button></div>`,
  );
  const clip = { mime: "video/mp4", size: 4, sha256: "0".repeat(64), name: "clip.mp4", asset_id: "a1" };

  it("marks the native target and fails when Select from computer stays for 120 seconds", async () => {
    const tab = await open("https://www.instagram.com", select, "/");
    const j = job("instagram", { media: [clip] });
    await act(tab, "start", j);
    expect(await act(tab, "nativeComplete", j)).toEqual({ publicationError: "The native upload field changed." });
    const begun = await act(tab, "mediaBegin", j);
    expect(Object.keys(begun)).toEqual(["ready", "nativeTarget"]);
    const marks = await main(tab).evaluate(() => [
      document.querySelector("input")!.getAttribute("data-quelmaris-native-upload"),
      document.querySelector("button")!.getAttribute("data-quelmaris-native-select"),
    ]);
    expect(marks).toEqual([begun.nativeTarget, begun.nativeTarget]);
    expect(isMarker(begun.nativeTarget)).toBe(true);
    expect(await act(tab, "mediaBegin", j)).toEqual({
      publicationError: "Native media selection was already started. Inspect the composer before retrying.",
    });
    expect(await act(tab, "nativeComplete", j)).toEqual({ publicationError: "Native media selection was not started." });
    expect(await act(tab, "nativeBegin", j)).toEqual({ ready: true });
    expect(await act(tab, "nativeComplete", j)).toEqual({ transferred: true, accepted: false });
    expect(await main(tab).evaluate(() => document.querySelectorAll("[data-quelmaris-native-upload]").length)).toBe(0);
    expect((await act(tab, "mediaStatus", j)).waiting).toBe(true);
    await poke(tab, "s.transferredAt -= 121000;");
    expect(await act(tab, "mediaStatus", j)).toEqual({
      publicationError: "Instagram still shows Select from computer. The video has not been accepted.",
    });
  });

  it("takes the shared text of its dialog as the receipt", async () => {
    const tab = await open(
      "https://www.instagram.com",
      doc(
        `<div role="dialog"><textarea aria-label="Write a caption...">Hello from the test</textarea><div role="button">Share</div></div>`,
        `document.querySelector('[role=button]').addEventListener('click', () => { document.querySelector('[role=dialog]').innerHTML = '<h2>Your reel has been shared.</h2>'; });`,
      ),
      "/",
    );
    const j = job("instagram");
    await act(tab, "start", j);
    await poke(tab, "s.ready = true;");
    expect(await act(tab, "submit", j, { permit: true })).toEqual({ submitted: true });
    expect(await act(tab, "receipt", j)).toEqual({
      published: true,
      confirmation: "Your reel has been shared.",
      evidence: "composer_confirmation_text",
    });
  });
});

describe("caption entry by fill", () => {
  /** A page step without transport: failures come back as thrown errors. */
  const direct = (tabId: number, action: string, j: object) =>
    h.inConsole<any>(
      "try { const [r] = await mod.bridge.chrome.scripting.executeScript({ target: { tabId: arg[0] }, func: mod.publicationPage, args: [arg[1], arg[2], null, false] }); return r.result; } catch (e) { return { thrown: String(e && e.message || e) }; }",
      [tabId, action, j],
    );
  const draft = (handled: boolean) =>
    doc(
      `<div class="DraftEditor-root"><div class="public-DraftEditor-content" contenteditable="true" role="textbox" style="min-height:20px"><div data-contents="true"><div data-block="true"></div></div></div></div><button>Post</button>`,
      handled
        ? `document.querySelector('.public-DraftEditor-content').addEventListener('paste', (e) => {
             e.preventDefault();
             const text = e.clipboardData.getData('text/plain');
             document.querySelector('[data-contents]').innerHTML = text.split('\\n').map((l) => '<div data-block="true"><span>' + l + '</span></div>').join('');
           });`
        : "",
    );
  const caption = "First line\nSecond line";
  it.each([
    ["a Draft-style editor that takes the paste", "https://www.tiktok.com", "tiktok", draft(true), { waiting: true }],
    ["a Draft-style editor that ignores it", "https://www.tiktok.com", "tiktok", draft(false), "The caption editor did not accept the approved text."],
    [
      "Facebook's editable box, line by line",
      "https://www.facebook.com",
      "facebook",
      doc(`<div role="dialog"><div contenteditable="true" role="textbox" style="min-height:40px"></div><div role="button">Post</div></div>`),
      { waiting: true },
    ],
    [
      "a field that drops the last character",
      "https://x.com",
      "twitter",
      doc(
        `<div data-testid="tweetTextarea_0" contenteditable="true" role="textbox" style="min-height:20px"></div>`,
        `const f = document.querySelector('[data-testid=tweetTextarea_0]'); f.addEventListener('input', () => { f.textContent = f.textContent.slice(0, -1); });`,
      ),
      "The platform did not retain the exact approved text.",
    ],
    ["no field at all", "https://x.com", "twitter", doc(`<p>Nothing here</p>`), "The platform text field is unavailable."],
  ])("%s", async (_name, origin, platform, html, outcome) => {
    const tab = await open(origin, html, "/compose/post");
    const j = job(platform, { caption });
    await direct(tab, "start", j);
    const r = await direct(tab, "prepare", j);
    if (typeof outcome === "string") expect(r.thrown).toContain(outcome);
    else {
      expect(r).toEqual(outcome);
      expect(await direct(tab, "prepare", j)).toEqual({ ready: true });
    }
  });
});

describe("Facebook's AI label", () => {
  it("opens the setting, turns the label on, returns, and notices a later change", async () => {
    const tab = await open(
      "https://www.facebook.com",
      doc(
        `<div role="dialog">
           <section id="post"><div contenteditable="true" role="textbox" style="min-height:20px"></div><div role="button" id="ai">AI label off</div><div role="button">Post</div></section>
           <section id="settings" style="display:none"><label><span>Add AI label</span><div role="switch" aria-checked="false" style="width:30px;height:16px"></div></label><div role="button" id="back">Back</div></section>
         </div>`,
        `const show = (id) => { for (const s of document.querySelectorAll('section')) s.style.display = s.id === id ? 'block' : 'none'; };
         document.addEventListener('click', (e) => {
           if (e.target.id === 'ai') show('settings');
           if (e.target.id === 'back') { show('post'); document.getElementById('ai').textContent = 'AI label on'; }
           if (e.target.matches('[role=switch]')) e.target.setAttribute('aria-checked', 'true');
         });`,
      ),
      "/",
    );
    const j = job("facebook", { settings: { synthetic_media: true } });
    await act(tab, "start", j);
    await typeCaptionNatively(tab, j);
    const { last, seen } = await until(tab, "prepare", j);
    expect(seen.map((r) => r.message ?? null)).toEqual([
      null,
      "Opening Facebook’s AI-label setting.",
      "Confirming the generated-content label.",
      "Returning from Facebook’s AI-label settings.",
      null,
    ]);
    expect(last).toEqual({ ready: true });
    await main(tab).evaluate(() => {
      document.getElementById("ai")!.textContent = "AI label off";
    });
    expect(await act(tab, "prepare", j)).toEqual({ publicationError: "Facebook’s AI label changed before publication." });
  });
});

describe("Instagram's media status", () => {
  it("re-announces a chosen file once after 20 seconds and confirms the reels notice", async () => {
    const tab = await open(
      "https://www.instagram.com",
      doc(
        `<div role="dialog"><h2>Create new post</h2><input type="file" accept="video/mp4" style="display:none"><button>Select from computer</button></div>`,
        `window.changes = 0; document.querySelector('input').addEventListener('change', () => window.changes++);
         document.addEventListener('click', (e) => { if (e.target.id === 'ok') e.target.closest('[role=dialog]').remove(); });`,
      ),
      "/",
    );
    const j = job("instagram", { media: [{ mime: "video/mp4", size: 4, sha256: "0".repeat(64), name: "clip.mp4", asset_id: "a1" }] });
    await act(tab, "start", j);
    await act(tab, "mediaBegin", j);
    await act(tab, "nativeBegin", j);
    // The native chooser put the file on the input without the page noticing.
    await main(tab).evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(4)], "clip.mp4", { type: "video/mp4" }));
      document.querySelector("input")!.files = data.files;
    });
    await act(tab, "nativeComplete", j);
    const changes = () => main(tab).evaluate(() => (window as any).changes);
    await act(tab, "mediaStatus", j);
    expect(await changes()).toBe(0);
    await poke(tab, "s.transferredAt -= 21000;");
    await act(tab, "mediaStatus", j);
    await act(tab, "mediaStatus", j);
    expect(await changes()).toBe(1);
    await main(tab).evaluate(() =>
      document.body.insertAdjacentHTML("beforeend", '<div role="dialog"><p>Video posts are now shared as reels</p><button id="ok">OK</button></div>'),
    );
    expect(await act(tab, "mediaStatus", j)).toEqual({ waiting: true });
    expect(await main(tab).evaluate(() => document.querySelectorAll("#ok").length)).toBe(0);
  });
});

describe("composer", () => {
  it.each([
    [
      "Instagram: Create, then Post, then the upload window",
      "https://www.instagram.com",
      "instagram",
      `<nav><a role="link" href="#" id="create">Create</a></nav>`,
      `document.addEventListener('click', (e) => {
         e.preventDefault();
         if (e.target.id === 'create') document.body.insertAdjacentHTML('beforeend', '<a role="link" href="#" id="post">Post</a>');
         if (e.target.id === 'post') document.body.insertAdjacentHTML('beforeend', '<div role="dialog"><input type="file" accept="video/mp4" style="display:none"><button>Select from computer</button></div>');
       });`,
      ["Waiting for Instagram’s Post option or upload window.", "Waiting for Instagram’s Post option or upload window."],
    ],
    [
      "Facebook: the status prompt opens a dialog with an editor",
      "https://www.facebook.com",
      "facebook",
      `<div role="button" id="prompt">What's on your mind, Alice?</div>`,
      `document.getElementById('prompt').addEventListener('click', () => document.body.insertAdjacentHTML('beforeend', '<div role="dialog"><div contenteditable="true" role="textbox" style="min-height:20px"></div></div>'));`,
      ["Waiting for the platform composer."],
    ],
  ])("%s", async (_name, origin, platform, body, script, waits) => {
    const tab = await open(origin, doc(body, script), "/");
    const j = job(platform);
    await act(tab, "start", j);
    const { last, seen } = await until(tab, "composer", j);
    expect(seen.slice(0, -1).map((r) => r.message)).toEqual(waits);
    expect(last).toEqual({ ready: true });
  });
});
