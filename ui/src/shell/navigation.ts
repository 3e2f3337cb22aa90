import type { AuthStatus, EcosystemAccount, EcosystemActivity, EcosystemReadiness, SocialStatus } from "../types/records";

export type PageId = "home" | "assistant" | "creative" | "campaigns" | "agents" | "activity" | "ecosystem" | "account";

export const navigationItems: ReadonlyArray<{ id: PageId; icon: string; label: string }> = [
  { id: "home", icon: "◈", label: "Home" },
  { id: "assistant", icon: "✦", label: "Assistant" },
  { id: "creative", icon: "✧", label: "Create" },
  { id: "campaigns", icon: "▦", label: "Campaigns" },
  { id: "agents", icon: "⌘", label: "Projects & agents" },
  { id: "activity", icon: "◷", label: "Activity" },
];

export const pageTitles: Record<PageId, string> = {
  assistant: "Assistant",
  home: "Home",
  creative: "Create",
  campaigns: "Campaigns",
  agents: "Projects & agents",
  activity: "Activity",
  ecosystem: "Apps",
  account: "Settings",
};

export const SHOW_AGENT_EVENT = "drelvaunt:show-agent";
export const MEDIA_UPDATED_EVENT = "drelvaunt:media-updated";

/** The last folder name of a chosen path, for a new project's name. */
export function projectNameFromPath(path: string): string {
  const pieces = path.replace(/\\/g, "/").split("/").filter(Boolean);
  return pieces.at(-1) ?? "My project";
}

const count = <T extends { status?: string }>(list: T[] | null | undefined, statuses: string[]) =>
  (list ?? []).filter((item) => statuses.includes(item?.status ?? "")).length;

export function socialStatusOf(
  activity: EcosystemActivity | null,
  readiness: EcosystemReadiness | null,
): SocialStatus | null {
  return activity?.social ?? readiness?.social ?? null;
}

export function inProgressCount(activity: EcosystemActivity | null, social: SocialStatus | null): number {
  return (
    count(activity?.media, ["processing", "submitting"]) +
    count(activity?.runs, ["running"]) +
    (social?.active ? 1 : 0) +
    count(activity?.assistant?.conversations, ["running", "stopping"])
  );
}

export function attentionCount(activity: EcosystemActivity | null, social: SocialStatus | null): number {
  return (
    count(activity?.media, ["needs_attention"]) +
    count(activity?.runs, ["failed", "interrupted"]) +
    count(social?.history, ["needs_attention"]) +
    count(activity?.assistant?.conversations, ["needs_attention", "interrupted"])
  );
}

export function signedInOf(account: EcosystemAccount, auth: AuthStatus): boolean {
  return account.authenticated === true || auth.authenticated === true;
}

export function accountLabelOf(account: EcosystemAccount, auth: AuthStatus): string {
  return (account.authenticated ? account.email : auth.email) ?? "";
}

/** Entries of the given project's folder, all of them under the filter "all", none without a project. */
export function filterByWorkspace<T extends Record<string, unknown>>(
  list: T[] | null | undefined,
  filter: "all" | "project",
  rootPath: string | null | undefined,
): T[] {
  if (filter === "all") return list ?? [];
  if (!rootPath) return [];
  return (list ?? []).filter((item) => item?.workspace === rootPath);
}
