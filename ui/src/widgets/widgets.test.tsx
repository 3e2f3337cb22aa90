import { describe, expect, it, vi } from "vitest";
import { fireEvent, render, screen } from "@testing-library/react";
import { EcoCard, EcoEmpty, EcoPageHeading, EcoStatus } from "./Eco";
import { QuelmarisLogo } from "./QuelmarisLogo";
import { pickFolder } from "../shell/pickFolder";
import { installBridge } from "../test/bridge";

describe("shared widgets", () => {
  it.each([
    ["needs_attention", "needs attention"],
    ["windows_required", "windows required"],
    ["runtime_installed", "runtime installed"],
  ])("EcoStatus %s reads %s and carries its value class", (value, text) => {
    const { container } = render(<EcoStatus value={value} />);
    const chip = container.querySelector("span")!;
    expect(chip.textContent).toBe(text);
    expect(chip.className).toBe(`eco-status eco-status--${value}`);
  });

  it("QuelmarisLogo defaults to 36 px, alt Quelmaris, one class, not draggable", () => {
    const { container, rerender } = render(<QuelmarisLogo />);
    const img = container.querySelector("img")!;
    expect([img.getAttribute("width"), img.getAttribute("height"), img.alt, img.className]).toEqual([
      "36",
      "36",
      "Quelmaris",
      "quelmaris-logo",
    ]);
    expect(img.getAttribute("draggable")).toBe("false");
    expect(img.getAttribute("src")).toBe("/assets/quelmaris-logo-2026-DByRuRkw.png");
    rerender(<QuelmarisLogo size={72} className="hero" alt="" />);
    expect(container.querySelector("img")!.className).toBe("quelmaris-logo hero");
  });

  it("EcoCard and EcoEmpty run their action from their one button", () => {
    const onCard = vi.fn();
    const onEmpty = vi.fn();
    render(
      <>
        <EcoPageHeading eyebrow="E" title="T" description="D" />
        <EcoCard icon="↗" title="Provider keys" text="t" label="Manage provider keys" onClick={onCard} />
        <EcoEmpty title="Nothing yet" text="t" action="Add" onClick={onEmpty} />
      </>,
    );
    const cardButton = screen.getByRole("button", { name: "Manage provider keys" });
    expect(cardButton.querySelector('span[aria-hidden="true"]')!.textContent).toBe("↗");
    fireEvent.click(cardButton);
    fireEvent.click(screen.getByRole("button", { name: "Add" }));
    expect([onCard.mock.calls.length, onEmpty.mock.calls.length]).toEqual([1, 1]);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("T");
  });
});

describe("pickFolder", () => {
  it("asks for one directory, titled with what to choose, at the default folder and returns the chosen path", async () => {
    const bridge = installBridge({ "plugin:dialog|open": () => "/home/u/site" });
    await expect(pickFolder("/home/u")).resolves.toBe("/home/u/site");
    await expect(pickFolder()).resolves.toBe("/home/u/site");
    expect(bridge.calls("plugin:dialog|open")).toEqual([
      { options: { directory: true, multiple: false, title: "Choose the project folder", defaultPath: "/home/u" } },
      { options: { directory: true, multiple: false, title: "Choose the project folder" } },
    ]);
  });

  it("gives null when cancelled and passes a dialog failure on", async () => {
    installBridge({ "plugin:dialog|open": () => null });
    await expect(pickFolder()).resolves.toBeNull();
    installBridge({
      "plugin:dialog|open": () => {
        throw "dialog failed";
      },
    });
    await expect(pickFolder()).rejects.toBe("dialog failed");
  });
});
