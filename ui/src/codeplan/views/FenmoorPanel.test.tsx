import { act, fireEvent, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { deferred, flush } from "../../test/fixtures";
import { FenmoorPanel, fenmoorBusy, stripColours } from "./FenmoorPanel";
import { renderView } from "./testing";

const open: { unmount: () => void }[] = [];
afterEach(() => {
  while (open.length) open.pop()!.unmount();
});

function view(options: Parameters<typeof renderView>[1] = {}) {
  const h = renderView(<FenmoorPanel />, options);
  open.push(h);
  return h;
}

const settle = () =>
  act(async () => {
    for (let i = 0; i < 6; i++) await flush();
  });

const output = () => document.querySelector(".fenmoor-panel__output")!.textContent;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;

describe("Fenmoor panel", () => {
  it("asks for a workspace first", () => {
    view({ state: { activeWorkspaceId: null } });
    expect(screen.getByText("Select a workspace first.")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
  });

  it.each([
    { name: "list", button: "List repositories", args: { action: "list", repositoryName: null, visibility: null } },
    { name: "status with a name", button: "Workspace status", repo: " site ", args: { action: "status", repositoryName: "site", visibility: null } },
    { name: "pull", button: "Pull", repo: "site", args: { action: "pull", repositoryName: "site", visibility: null } },
  ])("$name sends its arguments", async ({ button: label, repo, args }) => {
    const h = view({ handlers: { run_fenmoor_repo_command: () => "done" }, state: {} });
    if (repo) fireEvent.change(screen.getByLabelText("Repository name (optional for push; required for pull)"), { target: { value: repo } });
    fireEvent.click(button(label));
    await settle();
    expect(h.bridge.calls("run_fenmoor_repo_command")).toEqual([{ cliPath: null, rootPath: h.native.root, ...args }]);
    expect(output()).toBe("done");
  });

  it("pull without a name never reaches the native side", async () => {
    const h = view({ handlers: { run_fenmoor_repo_command: () => "x" } });
    fireEvent.change(screen.getByLabelText("Repository name (optional for push; required for pull)"), { target: { value: "  " } });
    fireEvent.click(button("Pull"));
    await settle();
    expect(output()).toBe("Enter a Fenmoor repository name before pulling.");
    expect(h.bridge.calls("run_fenmoor_repo_command")).toEqual([]);
  });

  it("signed out gives the login message and runs nothing", async () => {
    const h = view({ signedIn: false, handlers: { run_fenmoor_repo_command: () => "x" } });
    fireEvent.click(button("List repositories"));
    await settle();
    expect(output()).toBe("A valid Quelmaris login is required for Fenmoor repository operations.");
    expect(h.bridge.calls("run_fenmoor_repo_command")).toEqual([]);
  });

  it("push asks first with the default visibility, and is busy while it runs", async () => {
    const reply = deferred<string>();
    const h = view({
      handlers: { "plugin:dialog|message": () => true, run_fenmoor_repo_command: () => reply.promise },
      state: { settings: { skyrelUrl: "", templateUrl: "", quelmarisCliPath: "/opt/q/quelmaris" } },
    });
    fireEvent.click(button("Push to Fenmoor"));
    await settle();
    expect(h.bridge.calls("plugin:dialog|message")[0].message).toBe(
      `Push “alpha” to Quelmaris Fenmoor as private?\n\nThis uploads readable project files from ${h.native.root}.`,
    );
    expect(output()).toBe("Uploading Fenmoor repository push…");
    expect(button("Pushing…").disabled).toBe(true);
    expect(button("List repositories").disabled).toBe(true);
    reply.resolve("");
    await settle();
    expect(h.bridge.calls("run_fenmoor_repo_command")).toEqual([
      { cliPath: "/opt/q/quelmaris", action: "push", rootPath: h.native.root, repositoryName: null, visibility: "private" },
    ]);
    expect(output()).toBe("push completed.");
  });

  it("while a command runs, says beside the greyed actions why", async () => {
    const reply = deferred<string>();
    view({ handlers: { run_fenmoor_repo_command: () => reply.promise } });
    fireEvent.click(button("List repositories"));
    await settle();
    for (const name of ["List repositories", "Workspace status", "Pull", "Push to Fenmoor"]) {
      const b = button(name);
      expect(b.disabled).toBe(true);
      expect(document.getElementById(b.getAttribute("aria-describedby") ?? "")?.textContent).toBe(fenmoorBusy("list"));
    }
    reply.resolve("two repositories");
    await settle();
    expect(button("Pull").getAttribute("aria-describedby")).toBeNull();
    expect(screen.queryByText(fenmoorBusy("list"))).toBeNull();
  });

  it("a refused confirmation changes nothing", async () => {
    const h = view({ handlers: { "plugin:dialog|message": () => false, run_fenmoor_repo_command: () => "x" } });
    fireEvent.change(screen.getByLabelText("Push visibility"), { target: { value: "public" } });
    fireEvent.click(button("Push to Fenmoor"));
    await settle();
    expect(h.bridge.calls("plugin:dialog|message")[0].message).toContain("as public?");
    expect(h.bridge.calls("run_fenmoor_repo_command")).toEqual([]);
    expect(output()).toBe("Choose an operation to inspect or synchronize this workspace with Quelmaris Fenmoor.");
  });

  it("shows coloured output and errors clean, as text", async () => {
    let fail = false;
    view({
      handlers: {
        run_fenmoor_repo_command: () => {
          if (fail) throw "\u001b[31mError:\u001b[0m not signed in";
          return "\u001b[1;32m✔ site\u001b[0m <b>private</b>\n";
        },
      },
    });
    fireEvent.click(button("List repositories"));
    await settle();
    expect(output()).toBe("✔ site <b>private</b>");
    expect(document.querySelector(".fenmoor-panel__output b")).toBeNull();
    fail = true;
    fireEvent.click(button("Workspace status"));
    await settle();
    expect(output()).toBe("Error: not signed in");
  });

  it.each([
    ["\u001b[0m\u001b[38;5;214mwarn\u001b[39m", "warn"],
    ["plain", "plain"],
    ["\u001b[2K kept", "\u001b[2K kept"],
  ])("strips colour sequences only: %j", (input, want) => {
    expect(stripColours(input)).toBe(want);
  });
});
