import { describe, expect, it } from "vitest";
import { confirmAction, convertFileSrc, invoke, listen, open } from "./api";
import { installBridge } from "../test/bridge";

describe("shell interface", () => {
  it("passes results and plain-string rejections through unchanged", async () => {
    installBridge({ app_version: () => "2.2.2" });
    await expect(invoke("app_version")).resolves.toBe("2.2.2");
    await expect(invoke("nope")).rejects.toBe("Command nope not found");
  });

  it("rejects with a message when the page has no shell", async () => {
    await expect(invoke("app_version")).rejects.toMatch(/not available/);
  });

  it("delivers events to the handler until unlistened", async () => {
    const bridge = installBridge();
    const seen: unknown[] = [];
    const stop = await listen("pty-output", (p) => seen.push(p));
    bridge.emit("pty-output", 1);
    stop();
    bridge.emit("pty-output", 2);
    expect(seen).toEqual([1]);
  });

  it.each([
    ["/home/u/a b.png", "asset://localhost/%2Fhome%2Fu%2Fa%20b.png"],
    ["/tmp/ü#?.mp4", "asset://localhost/%2Ftmp%2F%C3%BC%23%3F.mp4"],
  ])("converts %s to a local-file address", (path, url) => {
    expect(convertFileSrc(path)).toBe(url);
  });

  it("opens the dialog plugin with the options record", async () => {
    const bridge = installBridge({ "plugin:dialog|open": () => "/home/u/site" });
    await expect(open({ directory: true, multiple: false })).resolves.toBe("/home/u/site");
    expect(bridge.calls("plugin:dialog|open")).toEqual([{ options: { directory: true, multiple: false } }]);
  });

  it.each([
    [true, true],
    [false, false],
    [null, false],
  ])("confirmAction answer %s gives %s", async (answer, expected) => {
    const bridge = installBridge({ "plugin:dialog|message": () => answer });
    await expect(confirmAction("Delete it?")).resolves.toBe(expected);
    expect(bridge.calls("plugin:dialog|message")[0]).toMatchObject({ message: "Delete it?", buttons: "OkCancel" });
  });
});
