import { createPageStore } from "../app/store";
import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { AppStoreProvider } from "../shell/store";
import { SettingsDialog } from "../settings/SettingsDialog";
import { installBridge } from "../test/bridge";
import { flush } from "../test/fixtures";
import { KEY_INVALID, KEY_REMOVED, MODEL_MISSING, SAVED, URL_MISSING } from "./TextProviderSection";
import type { ByokTextStatus } from "./types";
import { AppParts } from "../test/parts";

// Each case renders the page afresh; on a loaded machine the first one, which also loads the
// modules, can take longer than the default 5 s, and a case cut off mid-way goes on typing
// into the next one's page.
vi.setConfig({ testTimeout: 30_000 });

/** A core that keeps the status and refuses a URL change without the key, as `set_byok_config` does. */
function core(initial: ByokTextStatus) {
  let status = { ...initial };
  return {
    get_byok_status: () => ({ ...status }),
    set_byok_config: (a: Record<string, unknown>) => {
      if (a.clearApiKey) status = { ...status, hasApiKey: false };
      else {
        if (a.baseUrl !== status.baseUrl && status.hasApiKey && a.apiKey === null) throw "Enter the key again when changing its provider URL";
        status = { ...status, hasApiKey: status.hasApiKey || a.apiKey !== null, baseUrl: String(a.baseUrl), model: String(a.model) };
      }
      return { ...status };
    },
  };
}

const stored: ByokTextStatus = { hasApiKey: true, baseUrl: "https://llm.provider.example/v1", model: "m-1", configPath: "/home/u/.v4/config.yaml" };

const settle = () =>
  act(async () => {
    await flush();
    await flush();
  });

/** The Settings dialog alone, opened at the provider keys, over `commands`. */
async function openDialog(commands: Parameters<typeof installBridge>[0]) {
  const bridge = installBridge({ ...commands, media_profiles: () => [] });
  const store = createPageStore();
  render(
    <AppParts><AppStoreProvider store={store}>
      <SettingsDialog />
    </AppStoreProvider></AppParts>,
  );
  act(() => store.setState({ settingsOpen: true, settingsSection: "providers" }));
  await settle();
  const app = { bridge, store };
  const card = () => screen.getByRole("heading", { name: "Text model provider (BYOK)" }).closest("section") as HTMLElement;
  const field = (label: RegExp | string) => within(card()).getByLabelText(label) as HTMLInputElement;
  return { ...app, card, field };
}

const openCard = (initial: ByokTextStatus = stored) => openDialog(core(initial));

describe("text-provider card", () => {
  it("a vault that does not answer shows its text in the status line and leaves the inputs empty", async () => {
    const { card, field } = await openDialog({
      get_byok_status: () => {
        throw "Credential vault is unavailable";
      },
    });
    expect(within(card()).getByRole("status").textContent).toBe("Credential vault is unavailable");
    expect(field(/^API Key/).value).toBe("");
    expect(within(card()).queryByRole("button", { name: "Remove stored key" })).toBeNull();
  });

  it("fills URL and model from the status, never the key; an empty key and unchanged URL send null", async () => {
    const { bridge, card, field } = await openCard();
    expect(field(/^API Key/).value).toBe("");
    expect(within(card()).getByText("API Key (currently set — leave blank to keep it)")).toBeTruthy();
    expect(field(/^API Key/).placeholder).toBe("Leave blank to keep the stored key");
    expect([field("Base URL").value, field("Model").value]).toEqual([stored.baseUrl, "m-1"]);
    fireEvent.change(field("Model"), { target: { value: "m-2" } });
    fireEvent.click(within(card()).getByRole("button", { name: "Save BYOK settings" }));
    await settle();
    expect(bridge.calls("set_byok_config")).toEqual([{ apiKey: null, baseUrl: stored.baseUrl, model: "m-2", clearApiKey: false }]);
    expect(within(card()).getByRole("status").textContent).toBe(SAVED);
  });

  it("a changed URL without a key is refused and shown as a failed save; the typed fields stay", async () => {
    const { card, field } = await openCard();
    fireEvent.change(field("Base URL"), { target: { value: "https://other.example/v1" } });
    fireEvent.click(within(card()).getByRole("button", { name: "Save BYOK settings" }));
    await settle();
    expect(within(card()).getByRole("status").textContent).toBe("Failed to save: Enter the key again when changing its provider URL");
    expect(field("Base URL").value).toBe("https://other.example/v1");
  });

  it("a blank-padded key is sent trimmed and the key field empties after the save", async () => {
    const { bridge, card, field } = await openCard({ hasApiKey: false, baseUrl: "", model: "" });
    expect(within(card()).getByText("API Key (not set)")).toBeTruthy();
    expect(within(card()).queryByRole("button", { name: "Remove stored key" })).toBeNull();
    fireEvent.change(field(/^API Key/), { target: { value: "  sk-new  " } });
    fireEvent.change(field("Base URL"), { target: { value: "https://llm.provider.example/v1" } });
    fireEvent.change(field("Model"), { target: { value: "m" } });
    fireEvent.click(within(card()).getByRole("button", { name: "Save BYOK settings" }));
    await settle();
    expect(bridge.calls("set_byok_config")[0]).toEqual({
      apiKey: "sk-new",
      baseUrl: "https://llm.provider.example/v1",
      model: "m",
      clearApiKey: false,
    });
    expect(field(/^API Key/).value).toBe("");
    expect(within(card()).getByText("API Key (currently set — leave blank to keep it)")).toBeTruthy();
  });

  it.each([["sk-one\nsk-two"], ["\r\nsk-one\r\nsk-two\n"], ["sk-one\rsk-two"]])(
    "a pasted key with a break inside (%j) is refused before the call; one with breaks at its ends alone loses them",
    async (pasted) => {
      const { bridge, card, field } = await openCard();
      const paste = (text: string) => fireEvent.paste(field(/^API Key/), { clipboardData: { getData: () => text } });
      const saveButton = () => within(card()).getByRole("button", { name: "Save BYOK settings" });

      fireEvent.change(field(/^API Key/), { target: { value: "" } });
      paste(pasted);
      fireEvent.click(saveButton());
      await settle();
      expect(within(card()).getByRole("status").textContent).toBe(`Failed to save: ${KEY_INVALID}`);
      expect(field(/^API Key/).value).not.toBe("");
      expect(bridge.calls("set_byok_config")).toEqual([]);

      fireEvent.change(field(/^API Key/), { target: { value: "" } });
      paste("\r\nsk-only\r\n");
      fireEvent.click(saveButton());
      await settle();
      expect(bridge.calls("set_byok_config").map((c) => c.apiKey)).toEqual(["sk-only"]);
      expect(within(card()).getByRole("status").textContent).toBe(SAVED);
    },
  );

  it.each([
    ["the model left on its placeholder", { url: stored.baseUrl, model: "" }, MODEL_MISSING],
    ["a model of blanks", { url: stored.baseUrl, model: "   " }, MODEL_MISSING],
    ["an empty base URL", { url: "", model: "m-1" }, URL_MISSING],
    ["both empty", { url: " ", model: "" }, URL_MISSING],
  ])("a save with %s is refused before the call and says what is missing", async (_name, typed, missing) => {
    const { bridge, card, field } = await openCard({ hasApiKey: false, baseUrl: "", model: "" });
    fireEvent.change(field(/^API Key/), { target: { value: "sk-new" } });
    fireEvent.change(field("Base URL"), { target: { value: typed.url } });
    fireEvent.change(field("Model"), { target: { value: typed.model } });
    fireEvent.click(within(card()).getByRole("button", { name: "Save BYOK settings" }));
    await settle();
    expect(bridge.calls("set_byok_config")).toEqual([]);
    expect(within(card()).getByRole("status").textContent).toBe(`Failed to save: ${missing}`);
    expect(field(/^API Key/).value).toBe("sk-new");
  });

  it("removing the key is not refused for an empty model", async () => {
    const { bridge, card, field } = await openCard({ ...stored, model: "" });
    expect(field("Model").value).toBe("");
    fireEvent.click(within(card()).getByRole("button", { name: "Remove stored key" }));
    await settle();
    expect(bridge.calls("set_byok_config")).toHaveLength(1);
    expect(within(card()).getByRole("status").textContent).toBe(KEY_REMOVED);
  });

  it("after removal the label reads (not set) and the remove button is gone", async () => {
    const { bridge, card } = await openCard();
    fireEvent.click(within(card()).getByRole("button", { name: "Remove stored key" }));
    await settle();
    expect(bridge.calls("set_byok_config")[0]).toMatchObject({ apiKey: null, clearApiKey: true });
    expect(within(card()).getByRole("status").textContent).toBe(KEY_REMOVED);
    expect(within(card()).getByText("API Key (not set)")).toBeTruthy();
    expect(within(card()).queryByRole("button", { name: "Remove stored key" })).toBeNull();
  });

  it("the key field is empty after closing and reopening, and the status is read on every opening", async () => {
    const { bridge, store, field } = await openCard();
    fireEvent.change(field(/^API Key/), { target: { value: "sk-typed-not-saved" } });
    act(() => store.setState({ settingsOpen: false }));
    await settle();
    act(() => store.setState({ settingsOpen: true }));
    await settle();
    expect(field(/^API Key/).value).toBe("");
    expect(bridge.calls("get_byok_status")).toHaveLength(2);
  });
});
