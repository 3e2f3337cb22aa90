import { describe, expect, it } from "vitest";
import { knownDigest, readListing } from "./listing";
import { conversation } from "./testing";

describe("readListing", () => {
  const shown = [conversation("c1")];
  it.each([
    { name: "a plain array equal to the shown list keeps it", answer: () => [conversation("c1")], keeps: true, digest: "" },
    { name: "a plain array that differs replaces it", answer: () => [conversation("c2")], keeps: false, digest: "" },
    { name: "an answer with its digest equal in content keeps it", answer: () => ({ listing: "d2", conversations: [conversation("c1")] }), keeps: true, digest: "d2" },
    { name: "an answer with its digest that differs replaces it", answer: () => ({ listing: "d2", conversations: [] }), keeps: false, digest: "d2" },
    { name: "unchanged keeps the list the digest was asked for", answer: () => ({ listing: "d1", unchanged: true }), keeps: true, digest: "d1" },
  ])("$name", ({ answer, keeps, digest }) => {
    const a = answer();
    const got = readListing(a, shown, shown);
    expect(got.digest).toBe(digest);
    if (keeps) expect(got.conversations).toBe(shown);
    else expect(got.conversations).toEqual(Array.isArray(a) ? a : (a as { conversations: unknown }).conversations);
  });

  it("unchanged answers the list that was asked about, even when the page has since put up another", () => {
    const asked = [conversation("c1")];
    const since = [conversation("c0"), ...asked];
    expect(readListing({ listing: "d1", unchanged: true }, asked, since).conversations).toBe(asked);
  });

  it.each([{ listing: "d" }, null, "text", { listing: "d", conversations: {} }])("an answer of neither form is a failure: %j", (answer) => {
    expect(() => readListing(answer, shown, shown)).toThrow();
  });

  it("a digest is sent only while the list it belongs to is the one shown", () => {
    const listed = [conversation("c1")];
    expect(knownDigest(null, listed)).toBe("");
    expect(knownDigest({ conversations: listed, digest: "d1" }, listed)).toBe("d1");
    expect(knownDigest({ conversations: listed, digest: "d1" }, [...listed])).toBe("");
  });
});
