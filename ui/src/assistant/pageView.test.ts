// @vitest-environment node
import { describe, expect, it } from "vitest";
import { pageView, type PageViewInput } from "./pageView";
import { conversation, message, ready } from "./testing";

const project = { id: "w1", name: "Shop" };
const done = conversation("c1", {
  workspaceId: "w1",
  workspaceName: "Shop",
  messages: [message("user", "plan it"), message("assistant", "the plan")],
});
const working = conversation("c2", { messages: [message("user", "go"), message("assistant", "", { status: "running" })] });
const base: PageViewInput = {
  conversations: [done],
  selectedId: "c1",
  status: ready,
  route: "ostrel",
  draft: "",
  workspace: project,
  busy: false,
};

describe("what the Assistant page allows", () => {
  it.each([
    {
      name: "a finished conversation of this project allows media and the hand-off",
      given: {},
      view: { canCreateMedia: true, canHandOff: true, canSend: false, projectName: "Shop", lastRequest: "plan it" },
    },
    { name: "a draft may be sent when the route is ready", given: { draft: "more" }, view: { canSend: true } },
    { name: "nothing is sent while busy", given: { draft: "more", busy: true }, view: { canSend: false } },
    {
      name: "a reply running anywhere holds sending, media and the hand-off",
      given: { conversations: [done, working], draft: "more" },
      view: { hasActiveResponse: true, canSend: false, canCreateMedia: false, canHandOff: false },
    },
    {
      name: "a chosen conversation keeps its own route",
      given: { status: { ...ready, byokConfigured: false } },
      view: { effectiveRoute: "byok", routeReady: false, byokUnready: true, canSend: false },
    },
    {
      name: "a new conversation takes the chosen route",
      given: { selectedId: "", route: "ostrel" as const, status: { ...ready, ostrelConnected: false } },
      view: { selected: undefined, effectiveRoute: "ostrel", routeReady: false, byokUnready: false },
    },
    {
      name: "a conversation of another project allows no media from here",
      given: { workspace: { id: "w2", name: "Blog" } },
      view: { canCreateMedia: false, canHandOff: true, projectName: "Shop" },
    },
    {
      name: "without a project: no media, no hand-off, the draft is the request",
      given: { workspace: null, selectedId: "", draft: "an idea" },
      view: { canCreateMedia: false, canHandOff: false, lastRequest: "an idea", projectName: "General conversation" },
    },
  ])("$name", ({ given, view }) => {
    expect(pageView({ ...base, ...given })).toMatchObject(view);
  });
});
