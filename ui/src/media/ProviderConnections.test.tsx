import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import {
  ProviderConnections,
  ADD_NEEDS_KEY,
  ADD_NEEDS_NAME,
  ADD_NEEDS_NAME_AND_KEY,
  CONNECTION_REMOVED,
  CONNECTION_SAVED,
} from "./ProviderConnections";
import { OPENAI_API_BASE } from "./buildSettings";
import { installBridge } from "../test/bridge";
import { flush } from "../test/fixtures";
import type { Profile } from "./types";

// Each case renders the page afresh; on a loaded machine the first one, which also loads the
// modules, can take longer than the default 5 s, and a case cut off mid-way goes on typing
// into the next one's page.
vi.setConfig({ testTimeout: 30_000 });

const settle = () =>
  act(async () => {
    await flush();
    await flush();
  });

/** A native side that keeps the list and checks the key and the limit as `media_connect` does. */
function fakeStore(initial: Profile[] = []) {
  const list = [...initial];
  let n = 0;
  const bridge = installBridge({
    media_profiles: () => [...list],
    media_connect: (a) => {
      const key = String(a.apiKey);
      if (!String(a.label).trim() || !key.trim() || /[\r\n]/.test(key)) throw "Enter a connection name and valid API key";
      if (list.length >= 50) throw "Remove an unused connection before adding another";
      const p = {
        id: `00000000-0000-4000-8000-${String(++n).padStart(12, "0")}`,
        label: String(a.label).trim(),
        provider: String(a.provider),
        baseUrl: a.provider === "openai-compatible" ? String(a.baseUrl) : "https://openrouter.example/api/v1",
      };
      list.push(p);
      return p;
    },
    media_disconnect: (a) => {
      const i = list.findIndex((p) => p.id === a.id);
      if (i >= 0) list.splice(i, 1);
      return null;
    },
  });
  return { bridge, list };
}

const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const addButton = () => screen.getByRole("button", { name: /Add media connection|Saving…/ }) as HTMLButtonElement;

async function add(name: string, key: string, provider?: string, baseUrl?: string) {
  fireEvent.change(input("Connection name"), { target: { value: name } });
  if (provider) fireEvent.change(screen.getByLabelText("Provider"), { target: { value: provider } });
  if (baseUrl !== undefined) fireEvent.change(input("HTTPS API base URL"), { target: { value: baseUrl } });
  fireEvent.change(input("Provider API key"), { target: { value: key } });
  fireEvent.click(addButton());
  await settle();
}

describe("provider connections", () => {
  it.each([
    ["", "", ADD_NEEDS_NAME_AND_KEY],
    ["  ", "sk-1", ADD_NEEDS_NAME],
    ["Studio", " ", ADD_NEEDS_KEY],
    ["Studio", "sk-1", null],
  ])("with name %j and key %j a greyed Add says why beside it", async (name, key, why) => {
    fakeStore();
    render(<ProviderConnections hidden={false} />);
    await settle();
    fireEvent.change(input("Connection name"), { target: { value: name } });
    fireEvent.change(input("Provider API key"), { target: { value: key } });
    const described = addButton().getAttribute("aria-describedby");
    expect(addButton().disabled).toBe(why !== null);
    expect(described ? document.getElementById(described)?.textContent : null).toBe(why);
  });

  it("a pasted key with a line break reaches the native check, which refuses it; the fields stay", async () => {
    const { bridge } = fakeStore();
    render(<ProviderConnections hidden={false} />);
    await settle();
    fireEvent.change(input("Connection name"), { target: { value: "Studio" } });
    fireEvent.paste(input("Provider API key"), { clipboardData: { getData: () => "sk-one\nsk-two" } });
    fireEvent.click(addButton());
    await settle();
    expect(bridge.calls("media_connect").map((c) => c.apiKey)).toEqual(["sk-one\nsk-two"]);
    expect(screen.getByRole("status").textContent).toBe("Enter a connection name and valid API key");
    expect(input("Connection name").value).toBe("Studio");
    expect(input("Provider API key").value).not.toBe("");
  });

  it("after an add the name and key empty, the base URL stays, and the list shows the connection", async () => {
    const { bridge } = fakeStore();
    render(<ProviderConnections hidden={false} />);
    await settle();
    expect(screen.queryByLabelText("HTTPS API base URL")).toBeNull();
    fireEvent.change(screen.getByLabelText("Provider"), { target: { value: "openai-compatible" } });
    expect(input("HTTPS API base URL").value).toBe(OPENAI_API_BASE);
    expect(input("HTTPS API base URL").placeholder).toBe(OPENAI_API_BASE);
    await add("Images", "  sk-live  ", undefined, "https://images.example/v1/");
    expect(bridge.calls("media_connect")).toEqual([
      { label: "Images", provider: "openai-compatible", baseUrl: "https://images.example/v1/", apiKey: "  sk-live  " },
    ]);
    expect(screen.getByRole("status").textContent).toBe(CONNECTION_SAVED);
    expect(input("Connection name").value).toBe("");
    expect(input("Provider API key").value).toBe("");
    expect(input("HTTPS API base URL").value).toBe("https://images.example/v1/");
    expect(screen.getByText("Images · openai-compatible")).toBeTruthy();
    expect(screen.getByText("https://images.example/v1/").tagName).toBe("SMALL");
  });

  it("the 51st connection shows the limit message", async () => {
    const fifty = Array.from({ length: 50 }, (_, i) => ({
      id: `10000000-0000-4000-8000-${String(i).padStart(12, "0")}`,
      label: `c${i}`,
      provider: "fal",
      baseUrl: "https://queue.fal.example",
    }));
    fakeStore(fifty);
    render(<ProviderConnections hidden={false} />);
    await settle();
    expect(screen.getAllByRole("button", { name: "Remove connection" })).toHaveLength(50);
    await add("one more", "sk-x");
    expect(screen.getByRole("status").textContent).toBe("Remove an unused connection before adding another");
    expect(input("Connection name").value).toBe("one more");
  });

  it("Remove connection removes it and says what it does not do", async () => {
    const { bridge } = fakeStore([{ id: "20000000-0000-4000-8000-000000000001", label: "Old", provider: "fal", baseUrl: "https://queue.fal.example" }]);
    render(<ProviderConnections hidden={false} />);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Remove connection" }));
    await settle();
    expect(bridge.calls("media_disconnect")).toEqual([{ id: "20000000-0000-4000-8000-000000000001" }]);
    expect(screen.getByRole("status").textContent).toBe(CONNECTION_REMOVED);
    expect(screen.queryByText("Old · fal")).toBeNull();
  });

  it.each([
    ["", "sk"],
    ["  ", "sk"],
    ["Studio", ""],
    ["Studio", "   "],
  ])("with name %j and key %j the add button is disabled", async (name, key) => {
    fakeStore();
    render(<ProviderConnections hidden={false} />);
    await settle();
    fireEvent.change(input("Connection name"), { target: { value: name } });
    fireEvent.change(input("Provider API key"), { target: { value: key } });
    expect(addButton().disabled).toBe(true);
  });

  it("offers the four providers with their labels, and a name of at most 100 characters", async () => {
    fakeStore();
    render(<ProviderConnections hidden={false} />);
    await settle();
    const select = screen.getByLabelText("Provider") as HTMLSelectElement;
    expect([...select.options].map((o) => [o.value, o.textContent])).toEqual([
      ["openrouter", "OpenRouter — images and video"],
      ["openai-compatible", "OpenAI / compatible Images API"],
      ["fal", "fal — image, video and audio models"],
      ["replicate", "Replicate — image, video and audio models"],
    ]);
    expect(input("Connection name").maxLength).toBe(100);
    expect(input("Provider API key").type).toBe("password");
    expect(input("Provider API key").autocomplete).toBe("off");
  });

  it("a listing failure shows in the status line", async () => {
    installBridge({
      media_profiles: () => {
        throw "Media connections file is invalid";
      },
    });
    render(<ProviderConnections hidden={false} />);
    await settle();
    expect(screen.getByRole("status").textContent).toBe("Media connections file is invalid");
  });
});
