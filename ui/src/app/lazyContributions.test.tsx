import { act, render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { appContributions } from "./contributions";
import { lazyContributions, lazyViewsOf } from "./lazyContributions";
import { lazyView } from "./lazyView";

// A lazy view's module, as loaded: the view it stands for.
async function resolved(view: unknown): Promise<unknown> {
  const load = (view as { load?: () => Promise<unknown> }).load;
  return load ? load() : view;
}

describe("the parts the first screen leaves out", () => {
  it("are the application's parts, each loading to the same view", async () => {
    const pages = Object.keys(appContributions.pages) as Array<keyof typeof appContributions.pages>;
    expect(Object.keys(lazyContributions.pages).sort()).toEqual([...pages].sort());
    for (const page of pages) {
      if (page === "agents") continue; // the deck comes wrapped with its libraries
      expect(await resolved(lazyContributions.pages[page]), page).toBe(appContributions.pages[page]);
    }
    expect(lazyContributions.settingsBlocks.map((b) => b.section)).toEqual(appContributions.settingsBlocks.map((b) => b.section));
    for (const [i, { Block }] of lazyContributions.settingsBlocks.entries())
      expect(await resolved(Block), `settings block ${i}`).toBe(appContributions.settingsBlocks[i].Block);
    expect(Object.keys(lazyContributions.toolTabs).sort()).toEqual(Object.keys(appContributions.toolTabs).sort());
    for (const [id, Tab] of Object.entries(lazyContributions.toolTabs))
      expect(await resolved(Tab), id).toBe(appContributions.toolTabs[id]);
    expect(lazyContributions.SettingsDialog).toBe(appContributions.SettingsDialog);
    expect(lazyContributions.useLoaders).toBe(appContributions.useLoaders);
  });

  it("leave Home and the Settings dialog's frame with the first screen", () => {
    const lazy = new Set<unknown>(lazyViewsOf(lazyContributions));
    expect(lazy.has(lazyContributions.pages.home)).toBe(false);
    expect(lazy.has(lazyContributions.SettingsDialog)).toBe(false);
    expect(lazy.has(lazyContributions.pages.agents)).toBe(true);
  });
});

describe("a lazily loaded view", () => {
  function counted() {
    let loads = 0;
    let release: () => void = () => {};
    const ready = new Promise<void>((r) => (release = r));
    const View = lazyView<{ name: string }>(async () => {
      loads += 1;
      await ready;
      return ({ name }: { name: string }) => <p>hello {name}</p>;
    });
    return { View, release, loads: () => loads };
  }

  it("draws nothing until its module is there, then the view with its props", async () => {
    const { View, release } = counted();
    const { container } = render(<View name="ada" />);
    expect(container.textContent).toBe("");
    await act(async () => release());
    expect(container.textContent).toBe("hello ada");
  });

  it("loaded ahead, draws in its first render, and loads once however often it is asked", async () => {
    const { View, release, loads } = counted();
    const first = View.load();
    release();
    await Promise.all([first, View.load()]);
    const { container } = render(<View name="bo" />);
    expect(container.textContent).toBe("hello bo");
    expect(loads()).toBe(1);
  });

  it("tries again at the next draw when its load failed", async () => {
    let attempts = 0;
    const View = lazyView<object>(async () => {
      attempts += 1;
      if (attempts === 1) throw new Error("not there");
      return () => <p>second time</p>;
    });
    const first = render(<View />);
    await act(async () => {});
    expect(first.container.textContent).toBe("");
    first.unmount();
    const second = render(<View />);
    await act(async () => {});
    expect(second.container.textContent).toBe("second time");
  });
});
