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

// The deck asks its questions in dialogs of the same kind, so the trap lives with the widgets.
export { focusableIn, trapFocus } from "../widgets/focusTrap";
