// Reads sent ahead of their calls: the first identical call takes the answer instead of asking
// the native side again, and every other call asks as it always did.
import { afterEach, describe, expect, it, vi } from "vitest";
import { EARLY_ANSWER_MS, invoke, sendEarly } from "./api";
import { installBridge } from "../test/bridge";

afterEach(() => {
  vi.useRealTimers();
});

describe("answers sent for ahead of their call", () => {
  it.each([
    { what: "the same command and arguments take it", later: ["settings_get", {}], asks: 0, answer: { theme: "t1" } },
    { what: "other arguments ask afresh", later: ["settings_get", { x: 1 }], asks: 1, answer: { theme: "t2" } },
    { what: "another command asks afresh", later: ["app_version", {}], asks: 1, answer: "v2" },
  ] as const)("$what", async ({ later, asks, answer }) => {
    let n = 0;
    const bridge = installBridge({
      settings_get: () => ({ theme: `t${++n}` }),
      app_version: () => `v${++n}`,
    });
    sendEarly("settings_get", {});
    expect(bridge.invoke).toHaveBeenCalledTimes(1);
    await expect(invoke(later[0], later[1])).resolves.toEqual(answer);
    expect(bridge.invoke).toHaveBeenCalledTimes(1 + asks);
  });

  it("is given up once another command is called, which may change what it read", async () => {
    let theme = "old";
    const bridge = installBridge({
      settings_get: () => ({ theme }),
      settings_set: () => {
        theme = "new";
        return null;
      },
      app_version: () => "v1",
    });
    sendEarly("settings_get", {});
    sendEarly("app_version", {});
    await invoke("settings_set", { theme: "new" });
    await expect(invoke("settings_get")).resolves.toEqual({ theme: "new" });
    await expect(invoke("app_version")).resolves.toBe("v1");
    expect(bridge.calls("settings_get")).toHaveLength(2);
    expect(bridge.calls("app_version")).toHaveLength(2);
  });

  it("is taken once: the next identical call asks again", async () => {
    let n = 0;
    const bridge = installBridge({ workspace_list: () => [++n] });
    sendEarly("workspace_list", {});
    await expect(invoke("workspace_list")).resolves.toEqual([1]);
    await expect(invoke("workspace_list")).resolves.toEqual([2]);
    expect(bridge.calls("workspace_list")).toHaveLength(2);
  });

  it("hands a failure to the taking call as the command's own message", async () => {
    installBridge({
      media_profiles: () => {
        throw "Could not read the saved connections";
      },
    });
    sendEarly("media_profiles", {});
    await expect(invoke("media_profiles")).rejects.toBe("Could not read the saved connections");
  });

  it("serves the start alone: a call after the bound asks afresh", async () => {
    vi.useFakeTimers();
    let n = 0;
    const bridge = installBridge({ ecosystem_readiness: () => ({ n: ++n }) });
    sendEarly("ecosystem_readiness", {});
    vi.advanceTimersByTime(EARLY_ANSWER_MS + 1);
    await expect(invoke("ecosystem_readiness")).resolves.toEqual({ n: 2 });
    expect(bridge.calls("ecosystem_readiness")).toHaveLength(2);
  });

  it("is not taken from another shell than the one asked", async () => {
    installBridge({ app_version: () => "from the first" });
    sendEarly("app_version", {});
    const second = installBridge({ app_version: () => "from the second" });
    await expect(invoke("app_version")).resolves.toBe("from the second");
    expect(second.calls("app_version")).toHaveLength(1);
  });

  it("sends nothing from a page without the shell, whose calls still fail as before", async () => {
    sendEarly("app_version", {});
    await expect(invoke("app_version")).rejects.toMatch(/not available/);
  });
});
