import { describe, expect, it } from "vitest";
import { conversation, message } from "../assistant/testing";
import { sameJson } from "./sameJson";

describe("sameJson", () => {
  const c = () => conversation("c1", { messages: [message("user", "hi", { id: "m1" }), message("assistant", "hello", { id: "m2" })] });
  it.each([
    { name: "copies with the same contents", a: c(), b: c(), same: true },
    { name: "a text deep inside differs", a: c(), b: { ...c(), messages: [c().messages[0], { ...c().messages[1], content: "hello!" }] }, same: false },
    { name: "a key more", a: c(), b: { ...c(), extra: 1 }, same: false },
    { name: "a key missing on one side, the other's set to undefined", a: { x: 1 }, b: { y: undefined, x: 1 }, same: false },
    { name: "the same keys in another order", a: { x: 1, y: [2] }, b: { y: [2], x: 1 }, same: true },
    { name: "an array one longer", a: [1, 2], b: [1, 2, 3], same: false },
    { name: "an array and an object with its indexes", a: [1], b: { 0: 1 }, same: false },
    { name: "null and an empty object", a: null, b: {}, same: false },
    { name: "a number and its text", a: { n: 1 }, b: { n: "1" }, same: false },
    { name: "workspaceId null and missing", a: { workspaceId: null }, b: {}, same: false },
  ])("$name", ({ a, b, same }) => {
    expect(sameJson(a, b)).toBe(same);
    expect(sameJson(b, a)).toBe(same);
  });
});
