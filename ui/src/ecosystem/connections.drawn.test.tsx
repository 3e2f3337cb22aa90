// The readiness and media connections, once their answers are in, are on the page before anything
// else runs: at start they come as the frame is first drawn, and chips left for a later task were
// laid out and painted a second time (the page's height, and its scroll bar, moving with them).
import { afterEach, describe, expect, it } from "vitest";
import { screen } from "@testing-library/react";
import { renderApp } from "../test/renderApp";
import { authOk, deferred } from "../test/fixtures";

const reactActEnvironment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };

afterEach(() => {
  reactActEnvironment.IS_REACT_ACT_ENVIRONMENT = true;
});

/** Lets the promise callbacks queued so far run, and nothing that waits for a later task. */
async function microtasks() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

describe("the connections' answers", () => {
  it.each([
    { what: "no runtime", readiness: { cliVersion: "", social: null }, profiles: [], chips: ["runtime setup needed", "connect media provider"] },
    {
      what: "a runtime and a saved connection",
      readiness: { cliVersion: "1.13.45", social: null },
      profiles: [{ id: "p1", label: "Studio", provider: "fal", baseUrl: "https://fal.example" }],
      chips: ["runtime installed", "provider keys saved"],
    },
  ])("are drawn in the turn they arrive in: $what", async ({ readiness, profiles, chips }) => {
    const readinessAnswer = deferred<unknown>();
    const profilesAnswer = deferred<unknown>();
    await renderApp({
      handlers: {
        quelmaris_auth_status: () => ({ ...authOk, authenticated: false, email: null }),
        ecosystem_account: () => ({ authenticated: false }),
        ecosystem_activity: () => ({ media: [], runs: [], social: null, assistant: { conversations: [] } }),
        ecosystem_readiness: () => readinessAnswer.promise,
        media_profiles: () => profilesAnswer.promise,
      },
    });
    expect(screen.getByText("checking runtime")).toBeTruthy();
    // As in the page: no test helper flushes React's queued work; only what runs in this turn runs.
    reactActEnvironment.IS_REACT_ACT_ENVIRONMENT = false;
    readinessAnswer.resolve(readiness);
    profilesAnswer.resolve(profiles);
    await microtasks();
    for (const chip of chips) expect(screen.getByText(chip), chip).toBeTruthy();
    expect(screen.queryByText("checking runtime")).toBeNull();
  });
});
