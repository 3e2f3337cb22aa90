import { describe, expect, it } from "vitest";
import * as store from "../shell/store";
import { DEFAULT_SKYREL_URL, DEFAULT_TEMPLATE_URL, skyrelServiceUrl, templateServiceUrl } from "./serviceUrls";

describe("service addresses", () => {
  it("default to the settings' own defaults", () => {
    expect(DEFAULT_SKYREL_URL).toBe(store.DEFAULT_SKYREL_URL);
    expect(DEFAULT_TEMPLATE_URL).toBe(store.DEFAULT_TEMPLATE_URL);
  });

  const cases: [string | null | undefined, string, string][] = [
    ["  https://s.quelmaris.example/base/ ", "https://s.quelmaris.example/base", "https://s.quelmaris.example/base"],
    ["https://s.quelmaris.example//", "https://s.quelmaris.example", "https://s.quelmaris.example"],
    ["   ", DEFAULT_SKYREL_URL, DEFAULT_TEMPLATE_URL],
    ["", DEFAULT_SKYREL_URL, DEFAULT_TEMPLATE_URL],
    [null, DEFAULT_SKYREL_URL, DEFAULT_TEMPLATE_URL],
    [undefined, DEFAULT_SKYREL_URL, DEFAULT_TEMPLATE_URL],
  ];
  it.each(cases)("%j gives %s and %s", (setting, skyrel, template) => {
    expect(skyrelServiceUrl(setting)).toBe(skyrel);
    expect(templateServiceUrl(setting)).toBe(template);
  });
});
