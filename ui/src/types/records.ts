// Records that cross the command boundary, as far as the front end reads them.
// Members the front end only carries along are typed loosely on purpose: the
// native side owns their shape.

export type JsonObject = Record<string, unknown>;

export interface AppSettings {
  theme: string;
  v4RuntimePath?: string | null;
  v4GatewayUrl?: string | null;
  v4PythonPath?: string | null;
  // Stored and carried along, but read by nothing: a pane gets the shell the native side
  // chooses (default_shell), whatever this holds.
  defaultShell?: string | null;
  quelmarisCliPath?: string | null;
  showReportPanel: boolean;
  lastWorkspaceId?: string | null;
  skyrelUrl: string;
  templateUrl: string;
  comfortPromptEnabled?: boolean;
  orvikAutoRoute?: boolean;
  toolsTab?: string;
  [key: string]: unknown;
}

export type PaneRole = "mainAgent" | "dev" | "shell" | "git" | "logs" | "bridge" | "custom";

export interface PaneDefinition {
  id: string;
  role: PaneRole;
  title: string;
  cwd: string;
  startupCommand: string | null;
  isMain: boolean;
  sizeWeight: number;
}

export interface LayoutDefinition {
  direction: string;
  panes: PaneDefinition[];
}

export interface QuelmarisSettings {
  debugMode: boolean;
  autoApprove: boolean;
  autoSave: boolean;
  cliPath?: string | null;
}

// The native model keeps only the members it knows and drops the rest when it decodes a
// workspace: a field added here alone is gone after the first save. Add it to the native
// WorkspaceDefinition (its decode and encode) in the same change.
export interface WorkspaceDefinition {
  id: string;
  name: string;
  rootPath: string;
  preset: string;
  layout: LayoutDefinition;
  quelmaris: QuelmarisSettings;
  updatedAt: string;
}

export interface AuthStatus {
  cliInstalled: boolean;
  hasToken: boolean;
  authenticated: boolean;
  apiUrl: string;
  modelsApiUrl: string;
  message: string;
  email?: string | null;
  userId?: string | null;
  plan?: string | null;
  [key: string]: unknown;
}

export interface UpdateInfo {
  currentVersion?: string;
  latestVersion?: string;
  updateAvailable: boolean;
  notes?: string | null;
  artifactKind?: string | null;
  downloadUrl?: string | null;
  sha256?: string | null;
  signatureUrl?: string | null;
}

export interface LocalRun {
  id: string;
  title: string;
  workspace: string;
  status: "running" | "complete" | "failed" | "interrupted";
  summary: string;
}

export interface SocialStatus {
  enabled?: boolean;
  running?: boolean;
  active?: unknown;
  history?: Array<{ status?: string } & JsonObject>;
  [key: string]: unknown;
}

export interface EcosystemAccount {
  authenticated: boolean;
  email?: string | null;
  userId?: string | null;
  [key: string]: unknown;
}

export interface EcosystemActivity {
  media?: Array<{ status?: string; request?: { id?: string } & JsonObject } & JsonObject>;
  runs?: Array<{ status?: string } & JsonObject>;
  social?: SocialStatus | null;
  assistant?: { conversations?: Array<{ status?: string } & JsonObject>; error?: string | null } | null;
  [key: string]: unknown;
}

export interface EcosystemReadiness {
  cliVersion?: string | null;
  social?: SocialStatus | null;
  [key: string]: unknown;
}

export interface EcosystemWallet {
  balance?: { balance?: number | string | null } & JsonObject;
  [key: string]: unknown;
}

export type MediaProfile = JsonObject;
