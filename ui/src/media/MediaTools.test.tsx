import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, within } from "@testing-library/react";
import {
  MediaTools,
  GENERATE_NEEDS_CHOICE,
  GENERATE_NEEDS_CONNECTION,
  GENERATE_NEEDS_MODEL,
  GENERATE_NEEDS_PROJECT,
  GENERATE_NEEDS_PROMPT,
  HAS_JOB,
  NEW_REQUEST_READY,
  PREPARE_NEEDS_AGENT,
  PREPARE_NEEDS_SIGN_IN,
  PREPARE_WAITS_FOR_V4,
  SENT_TO_AGENT,
  SUBMITTED,
} from "./MediaTools";
import { OPTIONS_NOT_OBJECT, FIX_OPTIONS_FIRST } from "./requests";
import { frameBrief } from "../terminal/protocol";
import { deferred, flush, workspace } from "../test/fixtures";
import { job, mediaRequest, profileA, profileFal, renderWithStore } from "./testing";
import { utf8Length } from "./text";
import type { MediaJob } from "./types";

// Each case renders the page afresh; on a loaded machine the first one, which also loads the
// modules, can take longer than the default 5 s, and a case cut off mid-way goes on typing
// into the next one's page.
vi.setConfig({ testTimeout: 30_000 });

const settle = () =>
  act(async () => {
    await flush();
    await flush();
  });

const field = (name: string) => screen.getByLabelText(name) as HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const statusText = () => screen.queryByRole("status")?.textContent ?? "";

function fill(model: string, prompt: string) {
  fireEvent.change(field("Model ID from your provider"), { target: { value: model } });
  fireEvent.change(field("Prompt / creative brief"), { target: { value: prompt } });
}

async function click(name: string) {
  fireEvent.click(button(name));
  await settle();
}

describe("MediaTools request assembly", () => {
  it.each([
    ["an array", "[1, 2]", OPTIONS_NOT_OBJECT],
    ["null", "null", OPTIONS_NOT_OBJECT],
    ["a number", "7", OPTIONS_NOT_OBJECT],
  ])("options that are %s send nothing", async (_what, text, message) => {
    const { bridge } = renderWithStore(<MediaTools />, { handlers: { media_submit: () => job("x", "processing"), pty_write_agent: () => null } });
    await settle();
    fill("m/1", "a fox");
    fireEvent.change(field("Model options (JSON)"), { target: { value: text } });
    await click("Generate with my provider");
    expect(statusText()).toBe(message);
    await click("Prepare with Main Agent");
    expect(statusText()).toBe(message);
    expect(bridge.calls("media_submit")).toEqual([]);
    expect(bridge.calls("pty_write_agent")).toEqual([]);
  });

  it("unparsable options show the parser's own message", async () => {
    const { bridge } = renderWithStore(<MediaTools />, { handlers: { media_submit: () => job("x", "processing") } });
    await settle();
    fill("m/1", "a fox");
    fireEvent.change(field("Model options (JSON)"), { target: { value: "{seed: 1" } });
    let parserMessage = "";
    try {
      JSON.parse("{seed: 1");
    } catch (e) {
      parserMessage = (e as Error).message;
    }
    await click("Generate with my provider");
    expect(parserMessage).not.toBe("");
    expect(statusText()).toBe(parserMessage);
    expect(bridge.calls("media_submit")).toEqual([]);
  });

  it("sends the trimmed fields with the options object, members in the record's order", async () => {
    const { bridge } = renderWithStore(<MediaTools />, {
      handlers: { media_submit: (a) => job((a.request as { id: string }).id, "processing") },
    });
    await settle();
    fill("  m/1 ", "  a fox  ");
    fireEvent.change(field("Model options (JSON)"), { target: { value: '{"seed": 3}' } });
    await click("Generate with my provider");
    const [call] = bridge.calls("media_submit");
    expect(call.workspace).toBe("/home/u/alpha");
    const request = call.request as Record<string, unknown>;
    expect(Object.keys(request)).toEqual(["id", "profileId", "kind", "model", "prompt", "options"]);
    expect(request).toMatchObject({ profileId: profileA.id, kind: "image", model: "m/1", prompt: "a fox", options: { seed: 3 } });
    expect(request.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(statusText()).toBe(SUBMITTED);
  });
});

describe("MediaTools loading", () => {
  it("a project switch during a load shows none of the old project's jobs", async () => {
    const oldJobs = deferred<MediaJob[]>();
    const { store } = renderWithStore(<MediaTools />, {
      handlers: {
        media_jobs: (a) => (a.workspace === "/home/u/alpha" ? oldJobs.promise : []),
      },
    });
    await settle();
    act(() => store.setState({ activeWorkspaceId: "w2" }));
    await settle();
    oldJobs.resolve([job("a1", "processing", { request: mediaRequest("a1", { model: "old/model" }) })]);
    await settle();
    expect(screen.queryByText(/old\/model/)).toBeNull();
    expect(document.querySelectorAll(".media-job")).toHaveLength(0);
  });

  it("keeps the chosen connection across reloads and falls back to the first when it is gone", async () => {
    let listed = [profileA, profileFal];
    renderWithStore(<MediaTools />, { handlers: { media_profiles: () => listed } });
    await settle();
    fireEvent.change(field("Connection"), { target: { value: profileFal.id } });
    await click("Refresh connections and agent requests");
    expect(field("Connection").value).toBe(profileFal.id);
    listed = [profileA];
    await act(async () => {
      window.dispatchEvent(new CustomEvent("drelvaunt:media-updated"));
      await flush();
      await flush();
    });
    expect(field("Connection").value).toBe(profileA.id);
  });

  it("a loading failure goes to the status line", async () => {
    renderWithStore(<MediaTools />, {
      handlers: {
        media_jobs: () => {
          throw "Could not list media jobs";
        },
      },
    });
    await settle();
    expect(statusText()).toBe("Could not list media jobs");
  });
});

describe("MediaTools generation", () => {
  it("after Generate the request id stays disabled until New request", async () => {
    // The listing that follows the submission lags behind: it has not seen the job yet.
    const { bridge } = renderWithStore(<MediaTools />, {
      handlers: { media_submit: (a) => job((a.request as { id: string }).id, "processing"), pty_write_agent: () => null },
    });
    await settle();
    fill("m/1", "a fox");
    await click("Generate with my provider");
    expect(button("Generate with my provider").disabled).toBe(true);
    expect(button("Prepare with Main Agent").disabled).toBe(true);
    expect(screen.getByText(HAS_JOB)).toBeTruthy();
    for (const name of ["Generate with my provider", "Prepare with Main Agent"]) {
      expect(document.getElementById(button(name).getAttribute("aria-describedby") ?? "")?.textContent).toBe(HAS_JOB);
    }
    await click("New request");
    expect(statusText()).toBe(NEW_REQUEST_READY);
    expect(button("Generate with my provider").disabled).toBe(false);
    await click("Generate with my provider");
    const [first, second] = bridge.calls("media_submit").map((c) => (c.request as { id: string }).id);
    expect(second).not.toBe(first);
  });

  it("a job that needs attention shows its message, or the fallback", async () => {
    let message: string | null = "Provider returned HTTP 401; check this account's model access, balance and parameters";
    renderWithStore(<MediaTools />, {
      handlers: { media_submit: (a) => job((a.request as { id: string }).id, "needs_attention", { message }) },
    });
    await settle();
    fill("m/1", "a fox");
    await click("Generate with my provider");
    expect(statusText()).toBe(message);
    message = null;
    await click("New request");
    await click("Generate with my provider");
    expect(statusText()).toBe("Check this job before retrying.");
  });

  it.each([
    ["no connection", { media_profiles: () => [] }, "m/1", "a fox"],
    ["a blank model", {}, "   ", "a fox"],
    ["a blank prompt", {}, "m/1", "  \n "],
  ])("with %s neither action is offered", async (_what, handlers, model, prompt) => {
    renderWithStore(<MediaTools />, { handlers });
    await settle();
    fill(model, prompt);
    expect(button("Generate with my provider").disabled).toBe(true);
    expect(button("Prepare with Main Agent").disabled).toBe(true);
  });

  it("without a project neither action is offered", async () => {
    renderWithStore(<MediaTools />, { active: null });
    await settle();
    fill("m/1", "a fox");
    expect(button("Generate with my provider").disabled).toBe(true);
  });

  it.each([
    ["no project", { active: null }, null, ["m/1", "a fox"], GENERATE_NEEDS_PROJECT],
    ["no connection at all", { handlers: { media_profiles: () => [] } }, null, ["m/1", "a fox"], GENERATE_NEEDS_CONNECTION],
    ["no connection chosen", {}, "", ["m/1", "a fox"], GENERATE_NEEDS_CHOICE],
    ["no model", {}, null, ["", "a fox"], GENERATE_NEEDS_MODEL],
    ["no prompt", {}, null, ["m/1", " "], GENERATE_NEEDS_PROMPT],
    ["everything filled in", {}, null, ["m/1", "a fox"], null],
  ] as const)("with %s a greyed Generate and a greyed Prepare each say why beside them", async (_what, setup, choice, [model, prompt], why) => {
    renderWithStore(<MediaTools />, setup);
    await settle();
    if (choice !== null) fireEvent.change(field("Connection"), { target: { value: choice } });
    fill(model, prompt);
    const reason = (b: HTMLButtonElement) => {
      const described = b.getAttribute("aria-describedby");
      return described ? document.getElementById(described)?.textContent : null;
    };
    const generate = button("Generate with my provider");
    expect(generate.disabled).toBe(why !== null);
    expect(reason(generate)).toBe(why);
    const prepare = button("Prepare with Main Agent");
    if (why !== null) {
      expect(prepare.disabled).toBe(true);
      expect(reason(prepare)).toBe(why);
    }
  });

  it("a job card reads kind, model and status, and a refresh replaces it", async () => {
    const id = "33333333-3333-4333-8333-333333333333";
    let current = job(id, "needs_attention", { providerId: "prov-1", message: "Check it" });
    const { bridge } = renderWithStore(<MediaTools />, {
      handlers: {
        media_jobs: () => [current],
        media_refresh: () => {
          current = job(id, "completed", { providerId: "prov-1", files: ["/home/u/alpha/.quelmaris/media-output/x/01-a.png"] });
          return current;
        },
      },
    });
    await settle();
    const card = document.querySelector(".media-job") as HTMLElement;
    expect(within(card).getByRole("heading").textContent).toBe("image · m/1 — needs attention");
    expect(within(card).getByText("Provider job: prov-1")).toBeTruthy();
    let events = 0;
    const count = () => events++;
    window.addEventListener("drelvaunt:media-updated", count);
    fireEvent.click(within(card).getByRole("button", { name: "Refresh job / retry download" }));
    await settle();
    window.removeEventListener("drelvaunt:media-updated", count);
    expect(bridge.calls("media_refresh")).toEqual([{ id }]);
    expect(events).toBe(1);
    const done = document.querySelector(".media-job") as HTMLElement;
    expect(within(done).getByRole("heading").textContent).toBe("image · m/1 — completed");
    expect(within(done).queryByRole("button", { name: "Refresh job / retry download" })).toBeNull();
    expect(within(done).getByRole("button", { name: "Preview asset" })).toBeTruthy();
  });
});

describe("MediaTools agent requests", () => {
  it("an agent request that already has a job is not offered for review", async () => {
    const done = mediaRequest("44444444-4444-4444-8444-444444444444", { model: "done/model" });
    const open = mediaRequest("55555555-5555-4555-8555-555555555555", { model: "open/model", kind: "video" });
    renderWithStore(<MediaTools />, {
      handlers: { media_requests: () => [done, open], media_jobs: () => [job(done.id, "processing", { request: done })] },
    });
    await settle();
    const rows = [...document.querySelectorAll(".media-agent-request")].map((r) => r.querySelector("span")!.textContent);
    expect(rows).toEqual(["Agent request · video · open/model"]);
  });

  it("Review request loads the fields and generates under the agent's id", async () => {
    const r = mediaRequest("66666666-6666-4666-8666-666666666666", {
      profileId: profileFal.id,
      kind: "video",
      model: "fal-ai/v",
      prompt: "waves",
      options: { duration: 5, nested: { a: [1] } },
    });
    const { bridge } = renderWithStore(<MediaTools />, {
      handlers: { media_requests: () => [r], media_submit: (a) => job((a.request as { id: string }).id, "processing") },
    });
    await settle();
    await click("Review request");
    expect(statusText()).toBe("Agent request loaded for review. Generate uses the fields shown here.");
    expect(field("Connection").value).toBe(profileFal.id);
    expect(field("Media type").value).toBe("video");
    expect(field("Model options (JSON)").value).toBe('{\n  "duration": 5,\n  "nested": {\n    "a": [\n      1\n    ]\n  }\n}');
    await click("Generate with my provider");
    expect((bridge.calls("media_submit")[0].request as { id: string }).id).toBe(r.id);
  });
});

describe("MediaTools Prepare with Main Agent", () => {
  it("sends the exact brief to the Main Agent's terminal", async () => {
    const { bridge } = renderWithStore(<MediaTools />, { handlers: { pty_write_agent: () => null } });
    await settle();
    fill("m/1", "  a fox at dawn ");
    fireEvent.change(field("Model options (JSON)"), { target: { value: '{"seed":1}' } });
    await click("Prepare with Main Agent");
    expect(statusText()).toBe(SENT_TO_AGENT);
    const [{ payload }] = bridge.calls("pty_write_agent") as Array<{ payload: { id: string; data: string } }>;
    expect(payload.id).toBe("pty-main");
    const id = /media-requests\/([0-9a-f-]{36})\.json/.exec(payload.data)![1];
    const brief =
      "Prepare this media generation for the user's project. Refine the prompt for their brief and platform, keeping the chosen connection, model, media type and request ID. Use write_file to save one JSON object to .quelmaris/media-requests/" +
      id +
      ".json under the current workspace. Request schema and initial values: " +
      `{"id":"${id}","profileId":"${profileA.id}","kind":"image","model":"m/1","prompt":"a fox at dawn","options":{"seed":1}}` +
      "\nDo not request, read or include API keys. Do not call the provider directly. Drelvaunt's Creative panel imports this request for the user's review and generation. After the user generates it, read .quelmaris/media-results/" +
      id +
      ".json for status and output files; do not claim it completed without a completed receipt. Brief:   a fox at dawn ";
    expect(payload.data).toBe(frameBrief(brief));
  });

  it.each([
    ["signed out", { authenticated: false }, PREPARE_NEEDS_SIGN_IN],
    ["no Main Agent terminal", { mainAgentPtyId: null }, PREPARE_NEEDS_AGENT],
    ["a V4 project with a classic terminal", { workspaces: [{ ...workspace("w1", "alpha"), preset: "v4Tessellane" }] }, PREPARE_WAITS_FOR_V4],
    ["a V4 project without a classic terminal", { workspaces: [{ ...workspace("w1", "alpha"), preset: "v4Tessellane" }], mainAgentPtyId: null }, null],
    ["signed in with a Main Agent terminal", {}, null],
  ])("with %s a greyed Prepare says why: %s", async (_what, setup, why) => {
    renderWithStore(<MediaTools />, setup);
    await settle();
    fill("m/1", "a fox");
    const prepare = button("Prepare with Main Agent");
    expect(prepare.disabled).toBe(why !== null);
    expect(button("Generate with my provider").disabled).toBe(false);
    const described = prepare.getAttribute("aria-describedby");
    expect(described ? document.getElementById(described)?.textContent : null).toBe(why);
  });
});

describe("MediaTools models and formats", () => {
  const entry = {
    id: "vid/one",
    name: "Video One",
    parameters: null,
    durations: [5, 10],
    resolutions: ["720p", "1080p"],
    aspectRatios: [],
    pricing: null,
  };

  async function withCatalogue() {
    const view = renderWithStore(<MediaTools />, { handlers: { media_models: () => [entry, { ...entry, id: "vid/two", name: "Two" }] } });
    await settle();
    fireEvent.change(field("Media type"), { target: { value: "video" } });
    await click("Browse available models");
    return view;
  }

  it("Browse fills the suggestions and counts them", async () => {
    const { bridge } = await withCatalogue();
    expect(bridge.calls("media_models")).toEqual([{ profileId: profileA.id, kind: "video" }]);
    expect(statusText()).toBe("2 models available. Choose a model above or enter its exact ID.");
    const options = [...document.querySelectorAll("datalist option")].map((o) => [o.getAttribute("value"), o.getAttribute("label")]);
    expect(options).toEqual([
      ["vid/one", "Video One"],
      ["vid/two", "Two"],
    ]);
  });

  it("a format choice rewrites the options text; Provider default removes it", async () => {
    await withCatalogue();
    fireEvent.change(field("Model ID from your provider"), { target: { value: "vid/one" } });
    expect(screen.queryByLabelText("Aspect ratio")).toBeNull();
    fireEvent.change(field("Model options (JSON)"), { target: { value: '{"seed":1}' } });
    fireEvent.change(field("Duration (seconds)"), { target: { value: "10" } });
    fireEvent.change(field("Resolution"), { target: { value: "720p" } });
    expect(field("Model options (JSON)").value).toBe('{\n  "seed": 1,\n  "duration": 10,\n  "resolution": "720p"\n}');
    expect(field("Duration (seconds)").value).toBe("10");
    fireEvent.change(field("Duration (seconds)"), { target: { value: "" } });
    expect(field("Model options (JSON)").value).toBe('{\n  "seed": 1,\n  "resolution": "720p"\n}');
  });

  it("with unparsable options a format choice changes nothing", async () => {
    await withCatalogue();
    fireEvent.change(field("Model ID from your provider"), { target: { value: "vid/one" } });
    fireEvent.change(field("Model options (JSON)"), { target: { value: '{"seed":' } });
    fireEvent.change(field("Resolution"), { target: { value: "1080p" } });
    expect(field("Model options (JSON)").value).toBe('{"seed":');
    expect(statusText()).toBe(FIX_OPTIONS_FIRST);
  });

  it("a catalogue that arrives after the type changed is dropped", async () => {
    const late = deferred<unknown[]>();
    renderWithStore(<MediaTools />, { handlers: { media_models: () => late.promise } });
    await settle();
    fireEvent.change(field("Media type"), { target: { value: "video" } });
    fireEvent.click(button("Browse available models"));
    fireEvent.change(field("Media type"), { target: { value: "image" } });
    late.resolve([entry]);
    await settle();
    expect(document.querySelectorAll("datalist option")).toHaveLength(0);
    expect(statusText()).toBe("");
  });

  it("the catalogue empties when the type changes", async () => {
    await withCatalogue();
    fireEvent.change(field("Media type"), { target: { value: "image" } });
    expect(document.querySelectorAll("datalist option")).toHaveLength(0);
  });

  it("media types follow the adapter", async () => {
    renderWithStore(<MediaTools />, {
      handlers: { media_profiles: () => [profileA, profileFal, { ...profileA, id: "77777777-7777-4777-8777-777777777777", provider: "openai-compatible" }] },
    });
    await settle();
    const kinds = () => [...(field("Media type") as HTMLSelectElement).options].map((o) => o.textContent);
    expect(kinds()).toEqual(["Image", "Video"]);
    expect(screen.getByRole("button", { name: "Browse available models" })).toBeTruthy();
    fireEvent.change(field("Connection"), { target: { value: profileFal.id } });
    expect(kinds()).toEqual(["Image", "Video", "Audio / music"]);
    expect((field("Model ID from your provider") as HTMLInputElement).placeholder).toBe("fal-ai/flux/schnell");
    expect(screen.queryByRole("button", { name: "Browse available models" })).toBeNull();
    fireEvent.change(field("Connection"), { target: { value: "77777777-7777-4777-8777-777777777777" } });
    expect(kinds()).toEqual(["Image"]);
  });
});

describe("MediaTools prompt limit", () => {
  it.each([
    ["typed", false],
    ["handed in", true],
  ])("a 20,000-byte prompt %s is cut on a character boundary", async (_how, initial) => {
    const long = "a" + "😀".repeat(5000);
    expect(utf8Length(long)).toBe(20_001);
    renderWithStore(<MediaTools initialPrompt={initial ? long : undefined} />);
    await settle();
    if (!initial) fireEvent.change(field("Prompt / creative brief"), { target: { value: long } });
    const value = field("Prompt / creative brief").value;
    expect(value).toBe("a" + "😀".repeat(3999));
    expect(utf8Length(value)).toBe(15_997);
  });

  it("a new initial prompt replaces the prompt and starts a new request", async () => {
    const { rerender, store, bridge } = renderWithStore(<MediaTools initialPrompt="first brief" />, {
      handlers: { media_submit: (a) => job((a.request as { id: string }).id, "processing") },
    });
    await settle();
    fireEvent.change(field("Model ID from your provider"), { target: { value: "m/1" } });
    await click("Generate with my provider");
    expect(button("Generate with my provider").disabled).toBe(true);
    const { AppStoreProvider } = await import("../shell/store");
    const { AppParts } = await import("../test/parts");
    // The same wrappers renderWithStore drew, so that the tools are updated, not mounted anew.
    rerender(
      <AppParts>
        <AppStoreProvider store={store}>
          <MediaTools initialPrompt="second brief" />
        </AppStoreProvider>
      </AppParts>,
    );
    await settle();
    expect(field("Prompt / creative brief").value).toBe("second brief");
    expect(button("Generate with my provider").disabled).toBe(false);
    await click("Generate with my provider");
    const ids = bridge.calls("media_submit").map((c) => (c.request as { id: string }).id);
    expect(new Set(ids).size).toBe(2);
  });
});
