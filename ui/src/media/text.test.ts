import { describe, expect, it } from "vitest";
import { cutToUtf8Bytes, utf8Length } from "./text";

describe("cutting to a byte limit", () => {
  it.each([
    ["ascii under the limit", "abc", 3, "abc"],
    ["ascii over the limit", "abcdef", 4, "abcd"],
    ["two-byte characters", "éééé", 5, "éé"],
    ["three-byte characters", "€€€", 8, "€€"],
    ["a pair is never split", "a😀b", 4, "a"],
    ["a pair that fits whole", "a😀b", 5, "a😀"],
    ["a lone surrogate counts as three bytes", "\ud800ab", 4, "\ud800a"],
    ["nothing fits", "é", 1, ""],
  ])("%s", (_what, text, max, expected) => {
    const cut = cutToUtf8Bytes(text, max);
    expect(cut).toBe(expected);
    expect(utf8Length(cut)).toBeLessThanOrEqual(max);
  });
});
