import type { ByokTextStatus } from "./types";

/** What the own-key route still lacks, in the order the provider card asks for it. */
export function byokMissing(s: ByokTextStatus): string[] {
  const missing: string[] = [];
  if (s.hasApiKey !== true) missing.push("API key");
  if (!String(s.baseUrl ?? "").trim()) missing.push("base URL");
  if (!String(s.model ?? "").trim()) missing.push("model");
  return missing;
}

export function missingSentence(missing: string[]): string {
  const list = missing.length > 1 ? `${missing.slice(0, -1).join(", ")} and ${missing[missing.length - 1]}` : missing[0];
  return `Not set yet in Settings → Provider keys: the ${list}.`;
}
