export const settingsSections = [
  { id: "account", label: "Agent account" },
  { id: "providers", label: "Provider keys" },
  { id: "agents", label: "Agent preferences" },
  { id: "updates", label: "Updates" },
  { id: "advanced", label: "Advanced" },
] as const;

export type SettingsSectionId = (typeof settingsSections)[number]["id"];

export const toolsTabOptions: ReadonlyArray<{ value: string; label: string }> = [
  { value: "social", label: "Social automation" },
  { value: "report", label: "Report" },
  { value: "fenmoor", label: "Fenmoor" },
  { value: "health", label: "Health" },
  { value: "creative", label: "Zizozuze D2" },
  { value: "skyrel", label: "Sky-Rel" },
  { value: "templates", label: "Templates" },
  { value: "orvik", label: "ORVIK" },
];

const FOCUSABLE =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), a[href], summary, [tabindex="0"]';

/** The controls Tab may reach inside `root`: enabled, and laid out (hidden blocks have no box). */
export function focusableIn(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

/** Keeps Tab and Shift+Tab inside the dialog; every other key keeps its default. */
export function trapFocus(
  event: Pick<KeyboardEvent, "key" | "shiftKey" | "preventDefault">,
  root: HTMLElement,
): void {
  if (event.key !== "Tab") return;
  const items = focusableIn(root);
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  const active = root.ownerDocument.activeElement;
  if (event.shiftKey && active === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && active === last) {
    event.preventDefault();
    first.focus();
  }
}
