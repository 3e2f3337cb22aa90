import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createBridge } from "./bridge";
import { BASE, fakeHost } from "./fakeHost";
import { createConsolePage, REFUSED_HERE, START_UNSUPPORTED } from "./page";
import { createWorker } from "./worker";

const markup = readFileSync(resolve(__dirname, "../public/social/index.html"), "utf8");

async function consolePage(initial: Record<string, unknown>, supported = false) {
  document.documentElement.innerHTML = markup.replace(/<script[^>]*><\/script>/, "");
  const host = fakeHost(initial, { poll: () => ({ status: 200, body: {} }) }, supported);
  const bridge = createBridge(host.call, { pageUrl: "qd://localhost/social/index.html" });
  expect(await bridge.start()).toBe(true);
  const worker = createWorker({ bridge, base: BASE });
  const page = createConsolePage({ doc: document, bridge, worker, base: BASE });
  return { host, bridge, page };
}

const $ = (id: string) => document.getElementById(id)!;
const lines = (id: string) => [...$(id).querySelectorAll("li")].map((li) => li.textContent);
const click = async (id: string) => {
  $(id).click();
  await vi.advanceTimersByTimeAsync(0);
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("console page", () => {
  it("lists the active publication and the first eight history entries, linking only https receipts", async () => {
    const publicationHistory = Array.from({ length: 12 }, (_, i) => ({
      id: "h" + i,
      platform: i === 1 ? undefined : "youtube",
      status: "published",
      post_url: i === 0 ? "https://youtube.test/v/0" : i === 2 ? "http://youtube.test/v/2" : undefined,
    }));
    await (await consolePage({ activePublication: { id: "a", platform: "tiktok", phase: "composer" }, publicationHistory })).page.refresh();
    expect(lines("jobs")).toEqual([
      "tiktok · composer",
      "youtube · published View receipt",
      "Publication · published",
      ...Array(6).fill("youtube · published"),
    ]);
    const links = $("jobs").querySelectorAll("a");
    expect([...links].map((a) => a.getAttribute("href"))).toEqual(["https://youtube.test/v/0"]);
  });

  it("opens a receipt in a publication window", async () => {
    const { host, page } = await consolePage({ publicationHistory: [{ id: "h", platform: "x", status: "published", post_url: "https://x.com/p/1" }] });
    await page.refresh();
    $("jobs").querySelector("a")!.click();
    await vi.advanceTimersByTimeAsync(0);
    expect(host.tabs).toEqual([{ id: 1, url: "https://x.com/p/1" }]);
  });

  it("keeps the chosen window while it is listed and falls back to the first when it closes", async () => {
    const { host, page } = await consolePage({});
    host.tabs.push({ id: 4, url: "https://www.tiktok.com/@me" }, { id: 9, url: BASE + "/social-connections" });
    await page.refresh();
    const choice = $("account-window") as HTMLSelectElement;
    expect([...choice.options].map((o) => o.textContent)).toEqual(["www.tiktok.com/@me", "ostrel.test/social-connections"]);
    choice.value = "9";
    await page.refresh();
    expect(choice.value).toBe("9");
    host.tabs.splice(1, 1);
    await page.refresh();
    expect(choice.value).toBe("4");
  });

  it("shows a binding's identity where it has no display name, as text only", async () => {
    const { page } = await consolePage({
      bindings: {
        a: { platform: "youtube", account_id: "a", identity: "@chan" },
        b: { platform: "twitter", account_id: "b", identity: "@me", display_name: "<b>Me</b>" },
      },
    });
    await page.refresh();
    expect(lines("accounts")).toEqual(["youtube: @chan (@chan)", "twitter: <b>Me</b> (@me)"]);
    expect($("accounts").querySelector("b")).toBeNull();
  });

  it.each([
    ["unsupported and paired", false, true, true],
    ["supported but not paired", true, false, true],
    ["supported and paired", true, true, false],
  ])("run button when %s", async (_name, supported, paired, disabled) => {
    const { page } = await consolePage(paired ? { pairing: { device_id: "d" } } : {}, supported);
    await page.refresh();
    expect(($("run") as HTMLButtonElement).disabled).toBe(disabled);
  });

  it("starts with the platform text, no polling, and refreshes every three seconds", async () => {
    const { host, page } = await consolePage({ pairing: { device_id: "d" } });
    await page.begin();
    expect($("product").textContent).toBe("Quelmaris Drelvaunt 2.2.2");
    expect($("pair-state").textContent).toBe("Paired with Ostrel");
    expect($("status").textContent).toBe(START_UNSUPPORTED);
    expect($("status").getAttribute("role")).toBe("status");
    const lists = () => host.actions.filter((a) => a === "tabs_list").length;
    const before = lists();
    await vi.advanceTimersByTimeAsync(3000);
    expect(lists()).toBe(before + 1);
    expect(host.requests).toHaveLength(0);
    page.stop();
  });

  it("shows an action's failure as an alert and its message otherwise", async () => {
    const { host, page } = await consolePage({}, true);
    await page.begin();
    await click("pair");
    expect($("status").textContent).toBe("Open Ostrel here and sign in on Social connections first.");
    expect($("status").getAttribute("role")).toBe("alert");
    await click("connect");
    expect($("status").textContent).toBe("Open TikTok, Instagram, Facebook, X or YouTube in a normal browser tab first.");
    await click("refresh");
    expect($("status").textContent).toBe("Done.");
    expect($("status").getAttribute("role")).toBe("status");
    await click("open-ostrel");
    expect(host.tabs.at(-1)!.url).toBe(BASE + "/login?next=%2Fsocial-connections");
    await click("open-ostrel");
    expect(host.updates).toEqual([{ active: true, tabId: host.tabs.at(-1)!.id }]);
    expect(host.tabs).toHaveLength(1);
    page.stop();
  });

  it.each([
    ["this system cannot publish", false],
    ["the system publishes", true],
  ])("when %s: the note before the introduction, and pairing and connecting with their reasons", async (_name, supported) => {
    const { host, page } = await consolePage({}, supported);
    await page.begin();
    const note = $("platform-note");
    expect(note.hidden).toBe(supported);
    expect(note.textContent).toBe(supported ? "" : START_UNSUPPORTED);
    const intro = [...document.querySelectorAll("main > p")].find((p) => p.textContent!.startsWith("Plan, brand and schedule"))!;
    expect(note.compareDocumentPosition(intro) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    for (const [id, why] of Object.entries(REFUSED_HERE)) {
      const button = $(id) as HTMLButtonElement;
      const reason = $(`${id}-reason`);
      expect([button.disabled, reason.hidden, reason.textContent]).toEqual(supported ? [false, true, ""] : [true, false, why]);
      expect(button.getAttribute("aria-describedby")).toBe(supported ? null : reason.id);
      // A disabled button's reason sits right after it in its row.
      expect(button.nextElementSibling).toBe(reason);
    }
    const before = host.actions.length;
    if (!supported) {
      // Even a click that reaches a disabled button (a script, an old page state) starts nothing.
      $("pair").dispatchEvent(new MouseEvent("click"));
      await vi.advanceTimersByTimeAsync(0);
      expect(host.actions.length).toBe(before);
      expect($("status").textContent).toBe(START_UNSUPPORTED);
    }
    page.stop();
  });
});
