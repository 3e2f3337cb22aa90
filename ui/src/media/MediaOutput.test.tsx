import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { MediaOutput, NOT_PUBLISHABLE_TEXT, PLAYER_BLOB_LIMIT, PUBLISHABLE_TEXT } from "./MediaOutput";
import { installBridge } from "../test/bridge";
import { flush } from "../test/fixtures";

// Each case renders the page afresh; on a loaded machine the first one, which also loads the
// modules, can take longer than the default 5 s, and a case cut off mid-way goes on typing
// into the next one's page.
vi.setConfig({ testTimeout: 30_000 });

const settle = () =>
  act(async () => {
    await flush();
    await flush();
  });

const PATH = "/home/u/alpha/.quelmaris/media-output/r1/01-ab.png";

describe("MediaOutput", () => {
  it.each([
    ["image", 1_572_864, true, "img", "1.5 MB · " + PUBLISHABLE_TEXT],
    ["video", 60 * 1024 * 1024, false, "video", "60.0 MB · " + NOT_PUBLISHABLE_TEXT],
    ["audio", 100_000, false, "audio", "0.1 MB · " + NOT_PUBLISHABLE_TEXT],
  ])("a %s preview", async (kind, bytes, publishable, tag, note) => {
    const bridge = installBridge({ media_output: () => ({ path: PATH, kind, bytes, publishable }) });
    const { container } = render(<MediaOutput id="r1" index={0} path={PATH} />);
    expect(screen.getByText(PATH)).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Preview asset" }));
    await settle();
    expect(bridge.calls("media_output")).toEqual([{ id: "r1", index: 0, open: false }]);
    const media = container.querySelector(".media-preview") as HTMLMediaElement & HTMLImageElement;
    expect(media.tagName.toLowerCase()).toBe(tag);
    expect(media.getAttribute("src")).toBe("asset://localhost/" + encodeURIComponent(PATH));
    if (tag === "img") expect(media.alt).toBe("Generated asset for review");
    else {
      expect(media.controls).toBe(true);
      expect(media.getAttribute("preload")).toBe("metadata");
    }
    expect(screen.getByText(note)).toBeTruthy();
  });

  it("Open saved file asks the desktop too; a failure shows in the alert line", async () => {
    let fail = false;
    const bridge = installBridge({
      media_output: () => {
        if (fail) throw "Output is outside the job's media directory";
        return { path: PATH, kind: "image", bytes: 10, publishable: true };
      },
    });
    render(<MediaOutput id="r1" index={2} path={PATH} />);
    fireEvent.click(screen.getByRole("button", { name: "Open saved file" }));
    await settle();
    expect(bridge.calls("media_output")).toEqual([{ id: "r1", index: 2, open: true }]);
    fail = true;
    fireEvent.click(screen.getByRole("button", { name: "Preview asset" }));
    await settle();
    expect(screen.getByRole("alert").textContent).toBe("Output is outside the job's media directory");
  });

  describe("players read the file through the asset scheme into a blob", () => {
    const asset = "asset://localhost/" + encodeURIComponent(PATH);
    const stubs = (status = 200) => {
      const fetched: string[] = [];
      const revoked: string[] = [];
      vi.stubGlobal("fetch", async (url: string) => {
        fetched.push(url);
        return { ok: status === 200, status, blob: async () => new Blob(["clip"]) };
      });
      // jsdom has no object URLs; these two stand in for the web view's and are removed after.
      Object.assign(URL, {
        createObjectURL: () => "blob:app/clip-1",
        revokeObjectURL: (u: string) => revoked.push(u),
      });
      return { fetched, revoked };
    };
    const preview = async (kind: string, bytes: number) => {
      installBridge({ media_output: () => ({ path: PATH, kind, bytes, publishable: false }) });
      const view = render(<MediaOutput id="r1" index={0} path={PATH} />);
      fireEvent.click(screen.getByRole("button", { name: "Preview asset" }));
      await settle();
      await settle();
      return view;
    };

    it.each([
      ["video", 1_000, "blob:app/clip-1", 200],
      ["audio", PLAYER_BLOB_LIMIT, "blob:app/clip-1", 200],
      ["video", PLAYER_BLOB_LIMIT + 1, asset, 200],
      ["video", 1_000, asset, 404],
    ])("a %s of %i bytes plays from %s (asset answer %i)", async (kind, bytes, expected, status) => {
      const { fetched, revoked } = stubs(status);
      const { container, unmount } = await preview(kind, bytes);
      const media = container.querySelector(".media-preview") as HTMLMediaElement;
      expect(media.tagName.toLowerCase()).toBe(kind);
      expect(media.getAttribute("src")).toBe(expected);
      expect(fetched).toEqual(bytes > PLAYER_BLOB_LIMIT ? [] : [asset]);
      unmount();
      expect(revoked).toEqual(expected.startsWith("blob:") ? [expected] : []);
    });
    afterEach(() => {
      vi.unstubAllGlobals();
      const u = URL as unknown as Record<string, unknown>;
      delete u.createObjectURL;
      delete u.revokeObjectURL;
    });
  });
});

