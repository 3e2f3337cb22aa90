import { afterEach, describe, expect, it } from "vitest";
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { ActivityPage, ASSISTANT_SELECTION_KEY } from "./ActivityPage";
import { fakeShell } from "./testing";
import { installBridge } from "../test/bridge";
import { workspace } from "../test/fixtures";
import { job as mediaJob, mediaRequest } from "../media/testing";
import type { EcosystemActivity, JsonObject } from "../types/records";

type ActivityJob = NonNullable<EcosystemActivity["media"]>[number];
const job = (...args: Parameters<typeof mediaJob>) => mediaJob(...args) as unknown as ActivityJob;

const alpha = workspace("w1", "alpha", "/home/u/alpha");

const section = (name: string) => screen.getByRole("region", { name });

function activity(parts: Partial<EcosystemActivity> = {}): EcosystemActivity {
  return { media: [], runs: [], assistant: { conversations: [] }, social: null, ...parts };
}

const run = (id: string, overrides: JsonObject = {}) => ({
  id,
  title: `Run ${id}`,
  workspace: "/home/u/alpha",
  status: "complete",
  summary: `summary ${id}`,
  updatedAt: 1_700_000_000_000,
  ...overrides,
});

const conversation = (id: string, overrides: JsonObject = {}) => ({
  id,
  title: `Talk ${id}`,
  status: "idle",
  summary: `about ${id}`,
  updatedAt: 1_700_000_000_000,
  route: "ostrel",
  workspaceId: "w1",
  ...overrides,
});

afterEach(() => {
  cleanup();
  sessionStorage.clear();
});

describe("Activity page", () => {
  it("under the project filter hides another project's job, then shows the section's empty text", () => {
    const media = [job("j1", "completed", { workspace: "/home/u/beta" })];
    const all = fakeShell({ activitySnapshot: activity({ media }), activeWorkspace: alpha });
    const { rerender } = render(<ActivityPage shell={all} />);
    expect(within(section("Media generation")).getByRole("heading", { name: "m/1" })).toBeTruthy();
    rerender(<ActivityPage shell={fakeShell({ ...all, activityFilter: "project" })} />);
    const box = within(section("Media generation"));
    expect(box.queryByRole("heading", { name: "m/1" })).toBeNull();
    expect(box.getByText("No media jobs in this view. Start a generation on the Create page.")).toBeTruthy();
  });

  it("under the project filter without a project shows no runs or media and offers no current project", () => {
    const shell = fakeShell({
      activitySnapshot: activity({ media: [job("j1", "processing")], runs: [run("r1")] }),
      activityFilter: "project",
      activeWorkspace: null,
    });
    render(<ActivityPage shell={shell} />);
    expect(within(section("Media generation")).queryByRole("heading", { name: "m/1" })).toBeNull();
    expect(within(section("Agent runs")).queryByRole("heading", { name: "Run r1" })).toBeNull();
    expect(within(section("Agent runs")).getByText(/Agent execution receipts will appear here/)).toBeTruthy();
    const option = screen.getByRole("option", { name: "Current project" }) as HTMLOptionElement;
    expect(option.disabled).toBe(true);
  });

  it("keeps the conversations' empty text to the unfiltered list", () => {
    const others = [conversation("c1", { workspaceId: "w2" }), conversation("c2", { workspaceId: "w3" })];
    render(
      <ActivityPage
        shell={fakeShell({
          activitySnapshot: activity({ assistant: { conversations: others } }),
          activityFilter: "project",
          activeWorkspace: alpha,
        })}
      />,
    );
    const box = within(section("Assistant conversations"));
    expect(box.queryAllByRole("article")).toHaveLength(0);
    expect(box.queryByText("Assistant responses and interruptions will appear here.")).toBeNull();
    cleanup();
    render(<ActivityPage shell={fakeShell({ activitySnapshot: activity() })} />);
    expect(within(section("Assistant conversations")).getByText("Assistant responses and interruptions will appear here.")).toBeTruthy();
  });

  it.each([
    ["processing", true],
    ["submitting", true],
    ["needs_attention", true],
    ["completed", false],
    ["failed", false],
  ])("a job %s offers recovery: %s", (status, offered) => {
    render(<ActivityPage shell={fakeShell({ activitySnapshot: activity({ media: [job("j1", status)] }) })} />);
    const box = within(section("Media generation"));
    expect(box.getByText(status.replace(/_/g, " "))).toBeTruthy();
    expect(box.queryByRole("button", { name: "Check provider / recover download" }) !== null).toBe(offered);
  });

  it("recovers a job through the action runner, then re-reads the activity", async () => {
    const bridge = installBridge({ media_refresh: () => ({}) });
    const shell = fakeShell({ activitySnapshot: activity({ media: [job("j1", "processing")] }) });
    render(<ActivityPage shell={shell} />);
    fireEvent.click(screen.getByRole("button", { name: "Check provider / recover download" }));
    await waitFor(() => expect(shell.refreshActivity).toHaveBeenCalledTimes(1));
    expect(bridge.calls("media_refresh")).toEqual([{ id: "j1" }]);
    expect(shell.runBusy).toHaveBeenCalledTimes(1);
  });

  it("shows a job's lines, its status message, the provider id and one output per file", () => {
    const media = [
      job("j1", "needs_attention", {
        providerId: "prov-7",
        message: "Download was cut off",
        files: ["/home/u/alpha/a.png", "/home/u/alpha/b.png"],
      }),
      job("j2", "processing"),
    ];
    render(<ActivityPage shell={fakeShell({ activitySnapshot: activity({ media }) })} />);
    const [first, second] = within(section("Media generation")).getAllByRole("article");
    expect(within(first).getByText("image · Provider-funded · /home/u/alpha")).toBeTruthy();
    expect(within(first).getByRole("status").textContent).toBe("Download was cut off");
    expect(within(first).getByText("prov-7")).toBeTruthy();
    expect(first.querySelectorAll(".media-output")).toHaveLength(2);
    expect(within(second).getByText("j2", { selector: "code" })).toBeTruthy();
    expect(within(second).queryByRole("status")).toBeNull();
  });

  it.each([
    ["ostrel", "Ostrel"],
    ["byok", "Your text provider"],
    ["", "Your text provider"],
  ])("labels route %j as %s and opens the conversation in the Assistant", (route, label) => {
    const shell = fakeShell({ activitySnapshot: activity({ assistant: { conversations: [conversation("c9", { route })] } }) });
    render(<ActivityPage shell={shell} />);
    const box = within(section("Assistant conversations"));
    expect(box.getByText(`${new Date(1_700_000_000_000).toLocaleString()} · ${label}`)).toBeTruthy();
    fireEvent.click(box.getByRole("button", { name: "Open conversation" }));
    expect(sessionStorage.getItem(ASSISTANT_SELECTION_KEY)).toBe("c9");
    expect(shell.navigate).toHaveBeenCalledWith("assistant");
    expect(shell.runBusy).not.toHaveBeenCalled();
  });

  it("shows the assistant part's error", () => {
    render(<ActivityPage shell={fakeShell({ activitySnapshot: activity({ assistant: { conversations: [], error: "Conversations unreadable" } }) })} />);
    expect(within(section("Assistant conversations")).getByRole("status").textContent).toBe("Conversations unreadable");
  });

  it("shows an interrupted run with its notice and no time for 0", () => {
    const notice = "The previous application session ended. Inspect project files before starting another run.";
    const runs = [run("r1", { status: "interrupted", summary: notice, updatedAt: 0 }), run("r2")];
    render(<ActivityPage shell={fakeShell({ activitySnapshot: activity({ runs }) })} />);
    const [first, second] = within(section("Agent runs")).getAllByRole("article");
    expect(within(first).getByText("interrupted")).toBeTruthy();
    expect(within(first).getByText(notice)).toBeTruthy();
    expect(first.querySelector("small")!.textContent).toBe("/home/u/alpha · ");
    expect(second.querySelector("small")!.textContent).toBe(`/home/u/alpha · ${new Date(1_700_000_000_000).toLocaleString()}`);
  });

  it("lists social receipts under either filter, with their fallbacks and the receipt link", async () => {
    const bridge = installBridge({ ecosystem_open: () => null });
    const social = {
      history: [
        { id: "s1", platform: "", status: "published", caption: "", message: "", url: "https://ostrel.example/r/1" },
        { id: "s2", platform: "mastodon", status: "needs_attention", caption: "", message: "Token expired" },
        { id: "s3", platform: "bluesky", status: "queued", caption: "Launch day" },
      ],
    };
    const shell = fakeShell({ activitySnapshot: activity({ social }), activityFilter: "project", activeWorkspace: null });
    render(<ActivityPage shell={shell} />);
    const items = within(section("Social publications")).getAllByRole("article");
    expect(items.map((i) => i.querySelector("h3")!.textContent)).toEqual(["Social publication", "mastodon", "bluesky"]);
    expect(within(items[0]).getByText("Open Ostrel to inspect the complete job.")).toBeTruthy();
    expect(within(items[0]).getByText("Receipt: https://ostrel.example/r/1")).toBeTruthy();
    expect(within(items[1]).getByText("Token expired")).toBeTruthy();
    expect(within(items[1]).getByText("needs attention")).toBeTruthy();
    expect(within(items[2]).getByText("Launch day")).toBeTruthy();
    expect(items[1].textContent).not.toContain("Receipt:");
    fireEvent.click(within(items[1]).getByRole("button", { name: "Review in Content Board" }));
    await waitFor(() => expect(bridge.calls("ecosystem_open")).toEqual([{ product: "content-board" }]));
  });

  it("sets the filter from the select and refreshes through the action runner; busy disables the buttons", () => {
    const shell = fakeShell({ activitySnapshot: activity({ media: [job("j1", "processing")] }), activeWorkspace: alpha });
    const { rerender } = render(<ActivityPage shell={shell} />);
    fireEvent.change(screen.getByRole("combobox", { name: "Activity project filter" }), { target: { value: "project" } });
    expect(shell.setActivityFilter).toHaveBeenCalledWith("project");
    fireEvent.click(screen.getByRole("button", { name: "Refresh activity" }));
    expect(shell.runBusy).toHaveBeenCalledTimes(1);
    expect(shell.refreshActivity).toHaveBeenCalledTimes(1);
    rerender(<ActivityPage shell={fakeShell({ ...shell, busy: true })} />);
    for (const name of ["Refresh activity", "Check provider / recover download"]) {
      expect((screen.getByRole("button", { name }) as HTMLButtonElement).disabled).toBe(true);
    }
  });

  // Every text the page did not write itself comes from a file, a project folder's name or a
  // remote service: shown raw, U+202E reverses what follows it and ESC starts a control sequence.
  describe("shows what it did not write with its hidden characters written out", () => {
    const raw = "evil\u202etxt.exe\u001b[31m";
    const shown = "evil\\u202etxt.exe\\x1b[31m";
    const hidden = /[\u0000-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069]/;
    const social = (receipt: JsonObject) => ({ history: [{ id: "s1", status: "published", ...receipt }] });
    const cases: { what: string; region: string; parts: Partial<EcosystemActivity> }[] = [
      { what: "a media job's model", region: "Media generation", parts: { media: [job("j1", "completed", { request: mediaRequest("j1", { model: raw }) })] } },
      { what: "a media job's prompt", region: "Media generation", parts: { media: [job("j1", "completed", { request: mediaRequest("j1", { prompt: raw }) })] } },
      { what: "a media job's kind", region: "Media generation", parts: { media: [job("j1", "completed", { request: mediaRequest("j1", { kind: raw }) })] } },
      { what: "a media job's project folder", region: "Media generation", parts: { media: [job("j1", "completed", { workspace: raw })] } },
      { what: "a media job's message", region: "Media generation", parts: { media: [job("j1", "failed", { message: raw })] } },
      { what: "a media job's provider id", region: "Media generation", parts: { media: [job("j1", "completed", { providerId: raw })] } },
      { what: "a media job's status", region: "Media generation", parts: { media: [job("j1", raw)] } },
      { what: "a conversation's title", region: "Assistant conversations", parts: { assistant: { conversations: [conversation("c1", { title: raw })] } } },
      { what: "a conversation's summary", region: "Assistant conversations", parts: { assistant: { conversations: [conversation("c1", { summary: raw })] } } },
      { what: "a conversation's status", region: "Assistant conversations", parts: { assistant: { conversations: [conversation("c1", { status: raw })] } } },
      { what: "the assistant's error", region: "Assistant conversations", parts: { assistant: { conversations: [], error: raw } } },
      { what: "a run's title", region: "Agent runs", parts: { runs: [run("r1", { title: raw })] } },
      { what: "a run's project folder", region: "Agent runs", parts: { runs: [run("r1", { workspace: raw })] } },
      { what: "a run's summary", region: "Agent runs", parts: { runs: [run("r1", { summary: raw })] } },
      { what: "a run's status", region: "Agent runs", parts: { runs: [run("r1", { status: raw })] } },
      { what: "a receipt's platform", region: "Social publications", parts: { social: social({ platform: raw }) } },
      { what: "a receipt's caption", region: "Social publications", parts: { social: social({ caption: raw }) } },
      { what: "a receipt's message", region: "Social publications", parts: { social: social({ message: raw }) } },
      { what: "a receipt's link", region: "Social publications", parts: { social: social({ url: raw }) } },
      { what: "a receipt's status", region: "Social publications", parts: { social: social({ status: raw }) } },
    ];
    it.each(cases)("$what", ({ region, parts }) => {
      render(<ActivityPage shell={fakeShell({ activitySnapshot: activity(parts) })} />);
      const text = section(region).textContent ?? "";
      expect(text).toContain(shown);
      expect(text).not.toMatch(hidden);
    });

    it("hands the job's own id, not its shown form, to the recovery", async () => {
      const bridge = installBridge({ media_refresh: () => null });
      const odd = job("j1", "processing", { request: mediaRequest("j1", { id: raw }) });
      render(<ActivityPage shell={fakeShell({ activitySnapshot: activity({ media: [odd] }) })} />);
      fireEvent.click(screen.getByRole("button", { name: "Check provider / recover download" }));
      await waitFor(() => expect(bridge.calls("media_refresh")).toEqual([{ id: raw }]));
    });
  });
});
