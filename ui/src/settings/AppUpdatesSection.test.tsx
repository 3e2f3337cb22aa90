import { createPageStore } from "../app/store";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AppStoreProvider } from "../shell/store";
import type { UpdateInfo } from "../types/records";
import { installBridge, type CommandHandler } from "../test/bridge";
import { AppUpdatesSection, checkFailureReason } from "./AppUpdatesSection";

const digest = "a".repeat(64);
const available: UpdateInfo = {
  currentVersion: "2.2.2",
  latestVersion: "9.9.9",
  updateAvailable: true,
  notes: "Faster <b>terminals</b>.",
  artifactKind: "linux-deb",
  downloadUrl: "https://releases.quelmaris.example/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb",
  sha256: digest,
  signatureUrl: "https://releases.quelmaris.example/downloads/quelmaris-drelvaunt_9.9.9_amd64.deb.sig",
};
const upToDate: UpdateInfo = { ...available, latestVersion: "2.2.2", updateAvailable: false, notes: "" };

function setup(handlers: Record<string, CommandHandler> = {}, state: Record<string, unknown> = {}) {
  const bridge = installBridge(handlers);
  const store = createPageStore();
  store.setState({ appVersion: "2.2.2", loading: false, bootstrapped: true, ...state });
  const view = render(
    <AppStoreProvider store={store}>
      <AppUpdatesSection hidden={false} />
    </AppStoreProvider>,
  );
  return { ...view, store, bridge };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const statusBox = (container: HTMLElement) => container.querySelector(".settings-account") as HTMLElement;
const buttons = () => screen.getAllByRole("button").map((b) => b.textContent);

describe("AppUpdatesSection", () => {
  it.each([
    {
      name: "not checked",
      state: {},
      status: "Not checked yet.",
      warn: false,
      buttons: ["Check for updates"],
    },
    {
      name: "checking",
      state: { updateChecking: true },
      status: "Checking for updates…",
      warn: false,
      buttons: ["Checking…"],
    },
    {
      name: "up to date",
      state: { updateInfo: upToDate },
      status: "Drelvaunt is up to date.",
      warn: false,
      buttons: ["Check for updates"],
    },
    {
      name: "available",
      state: { updateInfo: available },
      status: "Update available: v9.9.9",
      warn: true,
      buttons: ["Check for updates", "Download & install v9.9.9"],
    },
    {
      name: "installing",
      state: { updateInfo: available, updateBusy: true, updateMessage: "Downloading update…" },
      status: "Update available: v9.9.9",
      warn: true,
      buttons: ["Check for updates", "Installing…"],
    },
  ])("$name", ({ state, status, warn, buttons: labels }) => {
    const { container } = setup({}, state);
    expect(screen.getByRole("heading", { name: "Drelvaunt updates" })).toBeTruthy();
    const box = statusBox(container);
    expect(box.querySelector("strong")?.textContent).toBe("Drelvaunt v2.2.2");
    expect(box.textContent).toContain(status);
    expect(box.classList.contains("is-warn")).toBe(warn);
    expect(box.classList.contains("is-ok")).toBe(!warn);
    expect(buttons()).toEqual(labels);
    const busyOrChecking = Boolean((state as { updateBusy?: boolean }).updateBusy || (state as { updateChecking?: boolean }).updateChecking);
    expect((screen.getAllByRole("button")[0] as HTMLButtonElement).disabled).toBe(busyOrChecking);
  });

  it("shows an available update's notes as plain text, the hint, and nothing of them when up to date", () => {
    const { container, store } = setup({}, { updateInfo: available });
    const notes = screen.getByText("Faster <b>terminals</b>.");
    expect(notes.querySelector("b")).toBeNull();
    expect(screen.getByText("Installing will close Drelvaunt and launch the official installer to complete the update.")).toBeTruthy();
    act(() => store.setState({ updateInfo: { ...upToDate, notes: "Old notes" } }));
    expect(screen.queryByText("Old notes")).toBeNull();
    expect(container.textContent).not.toContain("Installing will close");
  });

  it("without the version the strong text stops after the blank", () => {
    const { container } = setup({}, { appVersion: null });
    expect(statusBox(container).querySelector("strong")?.textContent).toBe("Drelvaunt ");
  });

  it.each(["downloadUrl", "sha256", "signatureUrl"] as const)("without %s: the warning and no install button", (key) => {
    const { container } = setup({}, { updateInfo: { ...available, [key]: null } });
    expect(buttons()).toEqual(["Check for updates"]);
    expect(screen.getByText("No installer published for this platform yet.")).toBeTruthy();
    expect(container.textContent).not.toContain("Installing will close");
  });

  it("a failed check after a success keeps the result and shows the error as status", async () => {
    let fail = false;
    const { store } = setup({
      check_drelvaunt_update: () => {
        if (fail) throw "All Drelvaunt update manifests failed: https://releases.quelmaris.example/downloads/drelvaunt-manifest.json: HTTP status 503";
        return available;
      },
    });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Check for updates" })));
    expect(screen.getByText("Update available: v9.9.9")).toBeTruthy();
    fail = true;
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Check for updates" })));
    expect(store.getState().updateInfo).toEqual(available);
    expect(screen.getByText("Update available: v9.9.9")).toBeTruthy();
    const status = screen.getByRole("status");
    expect(status.classList.contains("warn")).toBe(true);
    expect(status.textContent).toMatch(/^Could not check for updates at \d\d:\d\d: HTTP status 503\.$/);
    expect(screen.queryByText(/All Drelvaunt update manifests failed/)).toBeNull();
  });

  describe("a failed check without an earlier result", () => {
    afterEach(() => vi.useRealTimers());
    const manifest = "https://releases.quelmaris.example/downloads/drelvaunt-manifest.json";
    const mirror = "https://mirror.quelmaris.example/drelvaunt-manifest.json";
    it.each([
      {
        name: "an unreachable release host",
        error: `All Drelvaunt update manifests failed: ${manifest}: could not reach releases.quelmaris.example`,
        line: "Could not check for updates at 14:52: could not reach releases.quelmaris.example.",
      },
      {
        name: "the same reason from two manifests is said once",
        error: `All Drelvaunt update manifests failed: ${manifest}: HTTP status 503; ${mirror}: HTTP status 503`,
        line: "Could not check for updates at 14:52: HTTP status 503.",
      },
      {
        name: "different reasons are both kept",
        error: `All Drelvaunt update manifests failed: ${manifest}: HTTP status 503; ${mirror}: manifest is larger than 1 MiB`,
        line: "Could not check for updates at 14:52: HTTP status 503; manifest is larger than 1 MiB.",
      },
      {
        name: "another failure as it stands, on one line",
        error: "Drelvaunt release manifests disagree on the SHA-256 identity for version 9.9.9\n",
        line: "Could not check for updates at 14:52: Drelvaunt release manifests disagree on the SHA-256 identity for version 9.9.9.",
      },
    ])("$name", async ({ error, line }) => {
      vi.useFakeTimers({ toFake: ["Date"] });
      vi.setSystemTime(new Date(2026, 11, 16, 14, 52, 30));
      const { container } = setup({
        check_drelvaunt_update: () => {
          throw error;
        },
      });
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Check for updates" })));
      const box = statusBox(container);
      expect(box.classList.contains("is-warn")).toBe(true);
      const status = screen.getByRole("status");
      expect(box.contains(status)).toBe(true);
      expect(status.classList.contains("warn")).toBe(true);
      expect(status.textContent).toBe(line);
      expect(container.textContent).not.toContain("Not checked yet.");
      expect(container.querySelector("pre")).toBeNull();
    });

    it("a new check clears the failure, and a later success says up to date", async () => {
      let fail = true;
      const { container } = setup({
        check_drelvaunt_update: () => {
          if (fail) throw "All Drelvaunt update manifests failed: https://releases.quelmaris.example/m.json: could not reach releases.quelmaris.example";
          return upToDate;
        },
      });
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Check for updates" })));
      expect(statusBox(container).textContent).toContain("Could not check for updates at");
      fail = false;
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Check for updates" })));
      expect(statusBox(container).textContent).toContain("Drelvaunt is up to date.");
      expect(statusBox(container).classList.contains("is-ok")).toBe(true);
      expect(screen.queryByRole("status")).toBeNull();
    });
  });

  it("checkFailureReason leaves an empty reason list empty", () => {
    expect(checkFailureReason("All Drelvaunt update manifests failed: ")).toBe("");
  });

  it("check shows its busy label while it runs", async () => {
    const pending = deferred<UpdateInfo>();
    setup({ check_drelvaunt_update: () => pending.promise });
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    const button = await screen.findByRole("button", { name: "Checking…" });
    expect((button as HTMLButtonElement).disabled).toBe(true);
    await act(async () => pending.resolve(upToDate));
    expect(screen.getByText("Drelvaunt is up to date.")).toBeTruthy();
  });

  it("download & install hands the stored path over; a failure clears busy and shows its text", async () => {
    const download = deferred<string>();
    const { bridge } = setup(
      {
        download_drelvaunt_update: () => download.promise,
        install_drelvaunt_update: () => {
          throw "Ed25519 verification failed for downloaded update";
        },
      },
      { updateInfo: available },
    );
    fireEvent.click(screen.getByRole("button", { name: "Download & install v9.9.9" }));
    expect(await screen.findByRole("button", { name: "Installing…" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("status").textContent).toBe("Downloading update…");
    expect((screen.getByRole("button", { name: "Check for updates" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => download.resolve("/run/updates/0123.deb"));
    expect(bridge.calls("download_drelvaunt_update")).toEqual([
      { url: available.downloadUrl, sha256: digest, signatureUrl: available.signatureUrl },
    ]);
    expect(bridge.calls("install_drelvaunt_update")).toEqual([{ path: "/run/updates/0123.deb" }]);
    expect(screen.getByRole("status").textContent).toBe("Ed25519 verification failed for downloaded update");
    expect(screen.getByRole("button", { name: "Download & install v9.9.9" })).toHaveProperty("disabled", false);
  });
});
