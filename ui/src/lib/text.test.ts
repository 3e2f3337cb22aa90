import { describe, expect, it } from "vitest";
import { shownName } from "./text";

describe("shownName", () => {
  it.each([
    ["plain", "src", "src"],
    ["letters, CJK and emoji", "héllo 日本 😀", "héllo 日本 😀"],
    ["combining marks and a ZWJ sequence", "e\u0301 👩‍💻", "e\u0301 👩‍💻"],
    ["right-to-left override", "rlo-\u202etxt.exe", "rlo-\\u202etxt.exe"],
    ["embeddings and pop", "\u202aa\u202bb\u202cc\u202dd", "\\u202aa\\u202bb\\u202cc\\u202dd"],
    ["isolates", "\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"],
    ["marks", "\u200ea\u200fb\u061cc", "\\u200ea\\u200fb\\u061cc"],
    ["escape sequence", "a\x1b[31mred", "a\\x1b[31mred"],
    ["bell, carriage return, line feed, tab, NUL", "a\x07b\rc\nd\te\0", "a\\x07b\\x0dc\\x0ad\\x09e\\x00"],
    ["DEL and the C1 range", "\x7f\x80\x9b\x9f\xa0", "\\x7f\\x80\\x9b\\x9f\xa0"],
    ["line and paragraph separators", "a\u2028b\u2029", "a\\u2028b\\u2029"],
    ["empty", "", ""],
  ])("%s", (_what, name, shown) => {
    expect(shownName(name)).toBe(shown);
  });
});
