import { describe, expect, it } from "vitest";
import { createAppStore, registerStoreSlices, type StoreSlice, type WorkspaceChange } from "./store";
import { installBridge } from "../test/bridge";
import { workspace } from "../test/fixtures";

interface Counter {
  count: number;
  bump(): void;
}

// A slice that counts, and forgets its count on the changes it is told of.
function counter(clearedOn: readonly WorkspaceChange[]): StoreSlice<Counter> {
  return {
    create: ({ set, get }) => ({
      count: 0,
      bump() {
        set({ count: get().count + 1 });
      },
    }),
    onWorkspaceChange: (change) => (clearedOn.includes(change) ? { count: 0 } : {}),
  };
}

const named = (key: string): StoreSlice<object> => ({ create: () => ({ [key]: 1 }) });

describe("store slices", () => {
  it.each([
    ["a field of the shell", "settings"],
    ["an action of the shell", "selectWorkspace"],
    ["a field another slice holds", "count"],
  ])("refuses a slice that names %s", (_name, key) => {
    const store = createAppStore({ slices: [counter([])] });
    const before = store.getState();
    expect(() => registerStoreSlices(store, [named(key)])).toThrow(`A store slice names ${key}, which the store already holds.`);
    expect(store.getState()).toBe(before);
  });

  it("refuses a store it did not make", () => {
    const stranger = createAppStore();
    expect(() => registerStoreSlices({ ...stranger }, [counter([])])).toThrow("This store was not made by createAppStore.");
  });

  it("puts a registered slice's fields and actions beside the shell's", () => {
    const store = createAppStore();
    registerStoreSlices(store, [counter([])]);
    const state = store.getState() as ReturnType<typeof store.getState> & Counter;
    state.bump();
    expect((store.getState() as unknown as Counter).count).toBe(1);
    expect(store.getState().terminalEpoch).toBe(0);
  });

  it.each([
    ["selecting", "selected", true],
    ["selecting, for a slice that keeps its state,", "never", false],
  ] as const)("clears a slice's fields in the shell's one update when %s a workspace", async (_name, clearedOn, cleared) => {
    installBridge({ settings_save: (a) => a.settings });
    const store = createAppStore({ slices: [counter(clearedOn === "never" ? [] : [clearedOn])] });
    store.setState({ workspaces: [workspace("w1"), workspace("w2")], activeWorkspaceId: "w1" });
    (store.getState() as unknown as Counter).bump();
    const seen: Array<[string | null, number]> = [];
    store.subscribe((s) => seen.push([s.activeWorkspaceId, (s as unknown as Counter).count]));
    await store.getState().selectWorkspace("w2");
    // The first update after the call switches the workspace and clears the count together.
    expect(seen[0]).toEqual(["w2", cleared ? 0 : 1]);
  });
});
