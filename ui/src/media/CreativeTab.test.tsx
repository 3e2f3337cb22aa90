import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { CreativeTab } from "./CreativeTab";
import { frameBrief } from "../terminal/protocol";
import { flush, workspace } from "../test/fixtures";
import { renderWithStore } from "./testing";
import { NO_AGENT_WARNING, PLAN_SENT, SIGNED_OUT_WARNING } from "./planner";

// Each case renders the page afresh; on a loaded machine the first one, which also loads the
// modules, can take longer than the default 5 s, and a case cut off mid-way goes on typing
// into the next one's page.
vi.setConfig({ testTimeout: 30_000 });

const settle = () =>
  act(async () => {
    await flush();
    await flush();
  });

const planButton = () => screen.getByRole("button", { name: /Plan with Zizozuze D2|Routing…/ }) as HTMLButtonElement;
const set = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

async function renderPlanner(setup: Parameters<typeof renderWithStore>[1] = {}) {
  const view = renderWithStore(<CreativeTab />, {
    ...setup,
    handlers: { pty_write_agent: () => null, ...setup.handlers },
  });
  await settle();
  return view;
}

/** The request the Main Agent's terminal received, taken out of the framed brief. */
function sentRequest(bridge: ReturnType<typeof renderWithStore>["bridge"]) {
  const [{ payload }] = bridge.calls("pty_write_agent") as Array<{ payload: { data: string } }>;
  const line = payload.data.split("\r\n").find((l) => l.startsWith("@quelmaris-creative-v2:"))!;
  return { data: payload.data, json: line.slice("@quelmaris-creative-v2:".length) };
}

describe("Zizozuze D2 planner", () => {
  it.each([
    ["11 characters", "  abcdefghijk  ", true],
    ["12 characters", "  abcdefghijkl  ", false],
  ])("a brief of %s after trimming: disabled %s", async (_what, brief, disabled) => {
    await renderPlanner();
    set("Creative brief", brief);
    expect(planButton().disabled).toBe(disabled);
  });

  it("sends the four-line brief with the request's members in order, without a blank title", async () => {
    const { bridge, store } = await renderPlanner();
    set("Creative brief", "  A launch film for the new lamp  ");
    set("Title (optional)", "   ");
    fireEvent.click(planButton());
    await settle();
    const { data, json } = sentRequest(bridge);
    expect(json).toBe(
      '{"contract":"quelmaris-drelvaunt-creative-v2.v1","taxonomy":"v2_creative.video_project","target_runtime":"v2-creative-studio-core","phase":"plan_only","workflow":"storyboard","brief":"A launch film for the new lamp","duration_seconds":30,"aspect_ratio":"16:9","workspace_root":"/home/u/alpha","safety":{"paid_render_approved":false,"identity_processing_approved":false,"require_preflight_and_quote":true}}',
    );
    expect(data).toBe(
      frameBrief(
        [
          "Route this request through the native V2 Creative Agent workflow.",
          "Create a scene-by-scene storyboard with prompts, timing, transitions, and review gates.",
          "Planning only: do not start a paid/cloud render, debit credits, publish media, or process identity assets. Return the plan, preflight, quote, and explicit approval gates first.",
          "@quelmaris-creative-v2:" + json,
        ].join("\n"),
      ),
    );
    expect(screen.getByText(PLAN_SENT).className).toBe("media-success");
    expect(store.getState().promptHistory[0]).toBe("[Zizozuze D2/storyboard] A launch film for the new lamp");
  });

  it.each([
    ["1000", 1000],
    ["", 30],
    ["0", 30],
    ["2", 2],
  ])("a duration typed as %j is sent as %d", async (typed, sent) => {
    const { bridge } = await renderPlanner();
    set("Creative brief", "A launch film for the new lamp");
    set("Duration (seconds)", typed);
    fireEvent.click(planButton());
    await settle();
    expect(JSON.parse(sentRequest(bridge).json).duration_seconds).toBe(sent);
  });

  it("avatar sends its own taxonomy and runtime, with title and ratio", async () => {
    const { bridge } = await renderPlanner();
    set("Workflow", "avatar");
    set("Title (optional)", "  Spring  ");
    set("Aspect ratio", "9:16");
    set("Creative brief", "A presenter explains the offer");
    fireEvent.click(planButton());
    await settle();
    const { data, json } = sentRequest(bridge);
    const request = JSON.parse(json);
    expect(Object.keys(request)).toEqual([
      "contract",
      "taxonomy",
      "target_runtime",
      "phase",
      "workflow",
      "title",
      "brief",
      "duration_seconds",
      "aspect_ratio",
      "workspace_root",
      "safety",
    ]);
    expect(request).toMatchObject({
      taxonomy: "v2_creative.avatar_ostrel",
      target_runtime: "v2-creative-avatar-ostrel",
      workflow: "avatar",
      title: "Spring",
      aspect_ratio: "9:16",
    });
    expect(data).toContain("Create an avatar production plan using signed actor assets and explicit identity consent gates.");
  });

  it("a failed delivery shows its message as an error and adds no history", async () => {
    const { store } = await renderPlanner({
      handlers: {
        pty_write_agent: () => {
          throw "Main Agent terminal is not running";
        },
      },
    });
    set("Creative brief", "A launch film for the new lamp");
    fireEvent.click(planButton());
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Main Agent terminal is not running");
    expect(screen.getByRole("alert").className).toBe("media-error");
    expect(store.getState().promptHistory).toEqual([]);
    expect(planButton().textContent).toBe("Plan with Zizozuze D2");
  });

  it.each([
    ["signed out", { authenticated: false }, SIGNED_OUT_WARNING, true],
    ["signed in without a Main Agent", { mainAgentPtyId: null }, NO_AGENT_WARNING, true],
    ["a V4 project", { workspaces: [{ ...workspace("w1", "alpha"), preset: "v4Tessellane" }], mainAgentPtyId: null, authenticated: false }, null, false],
  ])("%s: the warning and the button", async (_what, setup, warning, disabled) => {
    await renderPlanner(setup);
    set("Creative brief", "A launch film for the new lamp");
    const shown = [SIGNED_OUT_WARNING, NO_AGENT_WARNING].filter((w) => screen.queryByText(w));
    expect(shown).toEqual(warning ? [warning] : []);
    expect(planButton().disabled).toBe(disabled);
  });

  it("lists the six workflows in order, storyboard first", async () => {
    await renderPlanner();
    const select = screen.getByLabelText("Workflow") as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      "Video project",
      "Storyboard",
      "Product commercial",
      "Avatar production",
      "Music video",
      "Music / audio",
    ]);
    expect(select.value).toBe("storyboard");
    const duration = screen.getByLabelText("Duration (seconds)") as HTMLInputElement;
    expect([duration.min, duration.max]).toEqual(["5", "600"]);
  });
});
