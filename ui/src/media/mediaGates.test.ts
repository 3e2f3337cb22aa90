// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  GENERATE_NEEDS_CHOICE,
  GENERATE_NEEDS_CONNECTION,
  GENERATE_NEEDS_MODEL,
  GENERATE_NEEDS_PROJECT,
  GENERATE_NEEDS_PROMPT,
  generateWhy,
  PREPARE_NEEDS_AGENT,
  PREPARE_NEEDS_SIGN_IN,
  PREPARE_WAITS_FOR_V4,
  prepareWhy,
  type GenerateGate,
} from "./mediaGates";
import { V4_PRESET_ID } from "../lib/presets";

const full: GenerateGate = { busy: false, hasJob: false, project: true, connections: 2, chosen: true, model: "m", prompt: "p" };

describe("why Generate is greyed", () => {
  it.each([
    { name: "nothing missing", gate: {}, why: null },
    { name: "busy: the button says so itself", gate: { busy: true, project: false }, why: null },
    { name: "a job exists: its own note says so", gate: { hasJob: true, project: false }, why: null },
    { name: "no project comes first", gate: { project: false, connections: 0, model: "" }, why: GENERATE_NEEDS_PROJECT },
    { name: "no connection at all", gate: { connections: 0, chosen: false }, why: GENERATE_NEEDS_CONNECTION },
    { name: "none chosen", gate: { chosen: false, model: "" }, why: GENERATE_NEEDS_CHOICE },
    { name: "a blank model", gate: { model: "  ", prompt: "" }, why: GENERATE_NEEDS_MODEL },
    { name: "a blank prompt", gate: { prompt: " \n" }, why: GENERATE_NEEDS_PROMPT },
  ])("$name", ({ gate, why }) => {
    expect(generateWhy({ ...full, ...gate })).toBe(why);
  });
});

describe("why Prepare is greyed", () => {
  const plain = { preset: "agentDev" };
  it.each([
    { name: "Generate cannot run yet", ready: false, agent: false, project: plain, signedIn: false, why: null },
    { name: "the agent is reachable", ready: true, agent: true, project: plain, signedIn: true, why: null },
    { name: "no project", ready: true, agent: false, project: null, signedIn: true, why: null },
    { name: "a V4 task runs", ready: true, agent: false, project: { preset: V4_PRESET_ID }, signedIn: false, why: PREPARE_WAITS_FOR_V4 },
    { name: "signed out", ready: true, agent: false, project: plain, signedIn: false, why: PREPARE_NEEDS_SIGN_IN },
    { name: "no agent terminal", ready: true, agent: false, project: plain, signedIn: true, why: PREPARE_NEEDS_AGENT },
  ])("$name", ({ ready, agent, project, signedIn, why }) => {
    expect(prepareWhy(ready, agent, project, signedIn)).toBe(why);
  });
});
