import { createPageStore } from "../app/store";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { AppStoreProvider } from "../shell/store";
import { installBridge } from "../test/bridge";
import { deferred, flush } from "../test/fixtures";
import { fallbackOrigins } from "../lib/buildSettings";
import { healthServices, healthSession } from "./health";
import { ServiceHealth, ServiceHealthView } from "./ServiceHealth";

afterEach(() => healthSession.reset());

const settle = () =>
  act(async () => {
    for (let i = 0; i < 4; i++) await flush();
  });

type Reply = { status: number } | { error: string };

function withProxy(replies: Record<string, Reply>) {
  const pending: { url: string; release: () => void }[] = [];
  const bridge = installBridge({
    quelmaris_http_proxy: (args) => {
      const url = String(args.url);
      const reply = replies[new URL(url).pathname] ?? { status: 200 };
      const gate = deferred<void>();
      pending.push({ url, release: () => gate.resolve() });
      return gate.promise.then(() => {
        if ("error" in reply) throw reply.error;
        return { ok: reply.status < 400, status: reply.status, body: "" };
      });
    },
  });
  return { bridge, pending };
}

function renderView(which: "tab" | "settings" = "tab") {
  return render(
    <AppStoreProvider store={createPageStore()}>{which === "tab" ? <ServiceHealthView /> : <ServiceHealth hidden={false} />}</AppStoreProvider>,
  );
}

const row = (id: string) => document.querySelector(`[data-service="${id}"]`) as HTMLElement;
const state = (id: string) => row(id).querySelector(".service-health__state")!.textContent;

describe("Service health", () => {
  it("checks the six fixed addresses in order", () => {
    expect(healthServices(fallbackOrigins).map((s) => [s.id, s.url])).toEqual([
      ["tarsk", "https://tarsk.quelmaris.example/api/user/subscription"],
      ["ostrel", "https://api.ostrel.example/health"],
      ["skyrel", "https://skyrel.quelmaris.example/health"],
      ["templates", "https://tarsk.quelmaris.example/api/template-service/stats"],
      ["fenmoor", "https://fenmoor.quelmaris.example/api/repo/my-repos"],
      ["updates", "https://releases.quelmaris.example/downloads/drelvaunt-manifest.json"],
    ]);
  });

  it("starts every request before any answers, then classifies each reply", async () => {
    const { bridge, pending } = withProxy({
      "/api/user/subscription": { status: 401 },
      "/health": { status: 204 },
      "/api/template-service/stats": { status: 404 },
      "/api/repo/my-repos": { status: 403 },
      "/downloads/drelvaunt-manifest.json": { error: "Could not connect to releases.quelmaris.example: Connection refused" },
    });
    renderView();
    expect(screen.getByRole("status").textContent).toBe("No checks run in this session.");
    expect(state("tarsk")).toBe("Not checked yet");
    fireEvent.click(screen.getByRole("button", { name: "Check service connections" }));
    await settle();
    expect(pending).toHaveLength(6);
    expect((screen.getByRole("button", { name: "Checking connections…" }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText("Checking services…")).toBeTruthy();
    // Unauthenticated: no token, no body.
    expect(bridge.calls("quelmaris_http_proxy").map((a) => [a.method, a.token, a.body])).toEqual(Array(6).fill(["GET", null, null]));
    for (const p of [...pending].reverse()) p.release();
    await settle();

    const expected: [string, string, string, string | null, string][] = [
      ["tarsk", "Access not verified", "Server responded but denied this check. Account access is not verified.", "protected", "HTTP 401"],
      ["ostrel", "Server reachable", "Server responded. Feature execution has not been tested.", null, "HTTP 204"],
      ["skyrel", "Server reachable", "Server responded. Feature execution has not been tested.", null, "HTTP 204"],
      ["templates", "Connection issue", "Unexpected HTTP 404", "unhealthy", "HTTP 404"],
      ["fenmoor", "Access not verified", "Server responded but denied this check. Account access is not verified.", "protected", "HTTP 403"],
      ["updates", "Connection issue", "Could not connect to releases.quelmaris.example: Connection refused", "unhealthy", "Network error"],
    ];
    const hints: Record<string, string> = {
      protected: "This server requires access. Verify the relevant account connection; this check cannot confirm your permissions.",
      unhealthy: "Check your network and retry. If it continues, export a support file below.",
    };
    for (const [id, label, detail, hint, wire] of expected) {
      expect(state(id)).toBe(label);
      expect(row(id).querySelector(".service-health__detail")!.textContent).toBe(detail);
      expect(row(id).querySelector(".service-health__hint")?.textContent ?? null).toBe(hint ? hints[hint] : null);
      const details = row(id).querySelector("details")!;
      expect(details.querySelector("summary")!.textContent).toMatch(/^Technical details for /);
      expect(details.textContent).toMatch(new RegExp(`${wire} · \\d+ ms$`));
    }
    expect(row("skyrel").querySelector("details")!.textContent).toContain("0.4 · public health");
    expect(screen.getByRole("status").textContent).toMatch(/^Last checked: /);
    expect(screen.getByRole("button", { name: "Check service connections" })).toBeTruthy();
  });

  it("keeps the results and their time when the view is closed and opened again", async () => {
    const { pending } = withProxy({ "/api/template-service/stats": { status: 404 } });
    const first = renderView("settings");
    fireEvent.click(screen.getByRole("button", { name: "Check service connections" }));
    await settle();
    for (const p of pending) p.release();
    await settle();
    const checkedAt = healthSession.get().checkedAt;
    expect(checkedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const line = screen.getByRole("status").textContent;
    first.unmount();
    renderView("tab");
    expect(state("templates")).toBe("Connection issue");
    expect(screen.getByRole("status").textContent).toBe(line);
    expect(line).toBe(`Last checked: ${new Date(checkedAt!).toLocaleString()}`);
  });

  it("a check that ends after its view closed still reaches the next view", async () => {
    const { pending } = withProxy({});
    const first = renderView();
    fireEvent.click(screen.getByRole("button", { name: "Check service connections" }));
    await settle();
    first.unmount();
    for (const p of pending) p.release();
    await settle();
    renderView();
    expect(state("ostrel")).toBe("Server reachable");
  });
});
