// What the 3-second listing hands the page, and whether it differs from what the page shows.
// A listing of a thousand conversations is tens of MB: the native side is told the digest of the
// listing the page shows, and answers "unchanged" instead of sending it all again.
import { sameJson } from "../lib/sameJson";
import type { Conversation } from "./types";

/** A listing as the page holds it: its conversations and the native side's digest of them ("" when none is known). */
export interface Listing {
  conversations: Conversation[];
  digest: string;
}

/**
 * The digest to send with the next listing: only while the page still shows exactly the list that
 * digest belongs to (a send or a disconnect puts up a list of its own, which no digest names).
 */
export function knownDigest(last: Listing | null, shown: Conversation[]): string {
  return last && last.conversations === shown ? last.digest : "";
}

/**
 * The listing to show after an answer of `assistant_list`. `asked` is the list whose digest went
 * with the call. An answer equal to what is shown keeps the shown list itself, so the page is not
 * drawn again; a plain array (no digest asked for) is compared the same way.
 */
export function readListing(answer: unknown, asked: Conversation[], shown: Conversation[]): Listing {
  if (Array.isArray(answer)) {
    const list = answer as Conversation[];
    return { conversations: sameJson(list, shown) ? shown : list, digest: "" };
  }
  const a = (answer ?? {}) as { listing?: unknown; unchanged?: unknown; conversations?: unknown };
  const digest = typeof a.listing === "string" ? a.listing : "";
  if (a.unchanged === true) return { conversations: asked, digest };
  if (!Array.isArray(a.conversations)) throw "The conversation list could not be read.";
  const list = a.conversations as Conversation[];
  return { conversations: sameJson(list, shown) ? shown : list, digest };
}
