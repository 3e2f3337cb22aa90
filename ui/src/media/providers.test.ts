import { describe, expect, it } from "vitest";
import { mediaProvider, mediaProviders, modelPlaceholder, providerKinds } from "./providers";

// Every entry, enumerated: one added without a part, or with a part that contradicts another,
// is named here.
describe("media providers", () => {
  it("each entry has each part, and its lists agree with its kinds", () => {
    expect(mediaProviders.length).toBeGreaterThan(0);
    for (const p of mediaProviders) {
      const where = `provider ${JSON.stringify(p.value)}`;
      expect(p.value.trim(), `${where}: id`).not.toBe("");
      expect(p.label.trim(), `${where}: label`).not.toBe("");
      expect(p.modelPlaceholder.trim(), `${where}: model placeholder`).not.toBe("");
      expect(p.kinds.length, `${where}: kinds`).toBeGreaterThan(0);
      for (const k of p.kinds) expect(["image", "video", "audio"], `${where}: kind ${k}`).toContain(k);
      for (const k of p.catalogue) expect(p.kinds, `${where}: model list of a kind it does not make`).toContain(k);
      for (const k of p.formatPickers) expect(p.catalogue, `${where}: format pickers without a model list`).toContain(k);
    }
  });

  it("ids and labels are unique, and each id finds its entry", () => {
    const values = mediaProviders.map((p) => p.value);
    const labels = mediaProviders.map((p) => p.label);
    expect(values.filter((v, i) => values.indexOf(v) !== i), "repeated ids").toEqual([]);
    expect(labels.filter((l, i) => labels.indexOf(l) !== i), "repeated labels").toEqual([]);
    for (const p of mediaProviders) expect(mediaProvider(p.value), p.value).toBe(p);
    expect(mediaProvider("OpenRouter")).toBeUndefined();
  });

  it("an unknown or unchosen connection gets the fallback kinds and placeholder", () => {
    for (const value of [undefined, "imagery"]) {
      expect(providerKinds(value), String(value)).toEqual(["image", "video"]);
      expect(modelPlaceholder(value), String(value)).toBe("Exact model ID");
    }
  });
});
