import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { deferred, flush } from "../../test/fixtures";
import { json } from "../testing/fakeNative";
import type { ProxyReply } from "../bridge";
import { BROWSERS_NEED_PROJECT, NO_RESULT, SKYREL_NEEDS_REQUEST, SkyrelTab, TEMPLATES_NEED_REQUEST, TemplatesTab } from "./ServiceToolViews";
import { renderView } from "./testing";

const open: { unmount: () => void }[] = [];
afterEach(() => {
  while (open.length) open.pop()!.unmount();
});

function view(which: "skyrel" | "templates", options: Parameters<typeof renderView>[1] = {}) {
  const h = renderView(which === "skyrel" ? <SkyrelTab /> : <TemplatesTab />, options);
  open.push(h);
  return h;
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 8; i++) await flush();
  });

const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const type = (label: string, text: string) => fireEvent.change(screen.getByLabelText(label), { target: { value: text } });
const errorLine = () => screen.queryByRole("alert")?.textContent ?? null;

describe("greyed service actions say why", () => {
  const why = (label: string) => {
    const b = button(label);
    return [b.disabled, document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent ?? null];
  };
  it.each([
    { name: "Sky-Rel with an empty request", which: "skyrel", options: {}, request: "", label: "Run Sky-Rel", expected: [true, SKYREL_NEEDS_REQUEST] },
    { name: "Sky-Rel preflight with blanks", which: "skyrel", options: {}, request: "  ", label: "Preflight", expected: [true, SKYREL_NEEDS_REQUEST] },
    { name: "Sky-Rel with a request", which: "skyrel", options: {}, request: "Analyze src/", label: "Run Sky-Rel", expected: [false, null] },
    {
      name: "the browser check without a project",
      which: "skyrel",
      options: { state: { activeWorkspaceId: null } },
      request: "Analyze src/",
      label: "Check Chromium / Firefox / WebKit",
      expected: [true, BROWSERS_NEED_PROJECT],
    },
    { name: "the browser check with a project", which: "skyrel", options: {}, request: "", label: "Check Chromium / Firefox / WebKit", expected: [false, null] },
    { name: "Templates with an empty request", which: "templates", options: {}, request: "", label: "Match template", expected: [true, TEMPLATES_NEED_REQUEST] },
    { name: "Templates with a request", which: "templates", options: {}, request: "A landing page", label: "Match template", expected: [false, null] },
  ] as const)("$name", ({ which, options, request, label, expected }) => {
    view(which, options);
    type(which === "skyrel" ? "Sky-Rel request" : "Template request", request);
    expect(why(label)).toEqual(expected);
  });

  it("an empty result says what fills it", () => {
    view("templates");
    expect(screen.getByText(NO_RESULT)).toBeTruthy();
  });
});

describe("Sky-Rel tab", () => {
  it.each([
    { name: "signed out", button: "Run Sky-Rel", options: { signedIn: false }, message: "Login required. Run quelmaris login in the Main Agent terminal." },
    { name: "signed out, preflight", button: "Preflight", options: { signedIn: false }, message: "Login required. Run quelmaris login in the Main Agent terminal." },
    {
      name: "no token in the CLI config",
      button: "Run Sky-Rel",
      options: { handlers: { quelmaris_auth_token: () => null } },
      message: "No auth token in CLI config.",
    },
    {
      name: "no web sources",
      button: "Check Chromium / Firefox / WebKit",
      options: {},
      message: "No supported web source files found in the workspace.",
    },
  ])("$name", async ({ button: label, options, message }) => {
    const h = view("skyrel", options);
    type("Sky-Rel request", "Analyze src/");
    fireEvent.click(button(label));
    await settle();
    expect(errorLine()).toBe(message);
    expect(h.native.proxyCalls).toEqual([]);
    expect(h.store.getState().serviceResult).toBeNull();
  });

  it("the browser check needs a workspace", async () => {
    view("skyrel", { state: { activeWorkspaceId: null } });
    expect(button("Check Chromium / Firefox / WebKit").disabled).toBe(true);
  });

  it("renders the reply into the shared result and shows it", async () => {
    const reply = deferred<ProxyReply>();
    const h = view("skyrel", { proxy: () => reply.promise });
    expect(button("Run Sky-Rel").disabled).toBe(true);
    expect(button("Preflight").disabled).toBe(true);
    type("Sky-Rel request", "   ");
    expect(button("Run Sky-Rel").disabled).toBe(true);
    type("Sky-Rel request", "Analyze src/ for cycles");
    fireEvent.click(button("Run Sky-Rel"));
    await settle();
    expect(button("Running…").disabled).toBe(true);
    expect(button("Preflight").disabled).toBe(true);
    expect(button("Check Chromium / Firefox / WebKit").disabled).toBe(true);
    // A second press while busy sends nothing.
    fireEvent.click(button("Preflight"));
    reply.resolve(json(200, { status: "done", module: "graph", summary: "**No cycles** found." }));
    await settle();
    expect(h.native.proxyCalls.map((c) => [c.url, c.token])).toEqual([["https://skyrel.quelmaris.example/api/skyrel/process", "tok-1"]]);
    expect(h.store.getState().serviceResult).toBe("Status: done\nModule: graph\n\n**No cycles** found.");
    expect(document.querySelector(".tool-view__result strong")!.textContent).toBe("No cycles");
    expect(button("Run Sky-Rel").disabled).toBe(false);
  });

  it("a service failure shows its own words and keeps the last result", async () => {
    const h = view("skyrel", { proxy: () => json(401, { error: "Token expired. Sign in again." }) });
    h.store.setState({ serviceResult: "Earlier" });
    type("Sky-Rel request", "Analyze");
    fireEvent.click(button("Preflight"));
    await settle();
    expect(errorLine()).toBe("Token expired. Sign in again.");
    expect(h.store.getState().serviceResult).toBe("Earlier");
  });

  it("sends the project's web sources to the browser check", async () => {
    const h = view("skyrel", { proxy: () => json(200, { status: "ok" }) });
    h.native.put("index.html", "<html></html>");
    h.native.put("README.md", "# no");
    fireEvent.click(button("Check Chromium / Firefox / WebKit"));
    await settle();
    expect(errorLine()).toBeNull();
    const sent = JSON.parse(h.native.proxyCalls[0].body!);
    expect(h.native.proxyCalls[0].url).toBe("https://skyrel.quelmaris.example/api/skyrel/execute");
    expect(sent.payload.files).toEqual([{ path: "index.html", content: "<html></html>" }]);
    expect(h.store.getState().serviceResult).toBe("Status: ok");
  });
});

describe("Templates tab", () => {
  it("matches without a sign-in and renders the reply", async () => {
    const h = view("templates", { signedIn: false, proxy: () => json(200, { template: { name: "Neon Studio", category: "landing-pages" }, confidence: 0.874 }) });
    expect(button("Match template").disabled).toBe(true);
    type("Template request", "Gaming studio landing page");
    fireEvent.click(button("Match template"));
    await settle();
    expect(h.native.proxyCalls.map((c) => [c.url, c.token])).toEqual([["https://tarsk.quelmaris.example/api/template-service/match", null]]);
    expect(h.store.getState().serviceResult).toBe("Template: Neon Studio\nCategory: landing-pages\nConfidence: 87%");
  });

  it("is busy while matching", async () => {
    const reply = deferred<ProxyReply>();
    view("templates", { proxy: () => reply.promise });
    type("Template request", "Dashboard");
    fireEvent.click(button("Match template"));
    await settle();
    expect(button("Matching…").disabled).toBe(true);
    reply.resolve(json(500, "<html>Bad gateway</html>"));
    await settle();
    expect(errorLine()).not.toBeNull();
    expect(button("Match template").disabled).toBe(false);
  });
});
