import { describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { AppsPage } from "./AppsPage";
import { installBridge } from "../test/bridge";
import { fakeShell } from "./testing";

describe("Apps page", () => {
  it("opens exactly the six services, in order, through the action runner", async () => {
    const bridge = installBridge({ ecosystem_open: () => null });
    const shell = fakeShell();
    const { container } = render(<AppsPage runBusy={shell.runBusy} />);
    expect(screen.getByRole("heading", { level: 1, name: "Your apps" })).toBeTruthy();
    expect(container.querySelector(".eco-grid.three")!.children).toHaveLength(6);
    const buttons = screen.getAllByRole("button", { name: /^Open / });
    expect(buttons.map((b) => b.textContent)).toEqual([
      "Open Quelmaris Ostrel ↗",
      "Open Quelmaris Music AI ↗",
      "Open Quelmaris Tarsk ↗",
      "Open User Velm ↗",
      "Open Quelmaris Fenmoor ↗",
      "Open Apps & extensions ↗",
    ]);
    for (const button of buttons) fireEvent.click(button);
    await waitFor(() => expect(bridge.calls("ecosystem_open")).toHaveLength(6));
    expect(bridge.calls("ecosystem_open").map((a) => a.product)).toEqual([
      "ostrel",
      "music",
      "tarsk",
      "velm",
      "fenmoor",
      "downloads",
    ]);
    expect(shell.runBusy).toHaveBeenCalledTimes(6);
  });
});
