import { describe, expect, it } from "vitest";
import { shownName, wrapWords } from "./text";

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

describe("wrapWords", () => {
  it.each([
    ["fits", "run a task", 20, "run a task"],
    ["breaks at the last space that fits", "before running a task", 14, "before running\r\na task"],
    ["a line as long as the width", "abcd efgh", 4, "abcd\r\nefgh"],
    ["a word longer than the width keeps a line of its own", "a verylongword b", 5, "a\r\nverylongword\r\nb"],
    ["counts code points, not UTF-16 units", "𝒜𝒜𝒜 x", 5, "𝒜𝒜𝒜 x"],
    ["runs of spaces count as one", "a  b", 3, "a b"],
  ])("%s", (_what, text, width, wrapped) => {
    expect(wrapWords(text, width)).toBe(wrapped);
  });
});
