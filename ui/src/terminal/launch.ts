// What a deck pane runs and where, worked out before its terminal starts.
import { packageStartCommand } from "../shell/commands";
import { V4_PRESET_ID } from "../lib/presets";
import type { PendingV4Task } from "../lib/v4";
import type { AppSettings, PaneDefinition, QuelmarisSettings, WorkspaceDefinition } from "../types/records";

export const V4_PROVIDERS = ["cloud", "v3_local", "byok"] as const;
export type V4ProviderId = (typeof V4_PROVIDERS)[number];

const isProvider = (word: string): word is V4ProviderId => (V4_PROVIDERS as readonly string[]).includes(word);
const filled = (v: string | null | undefined): v is string => typeof v === "string" && v !== "";

/** The variables that tell the agent it runs inside the deck. */
export function mainAgentEnv(
  rootPath: string,
  options: Pick<QuelmarisSettings, "debugMode" | "cliPath">,
  settings: Pick<AppSettings, "v4RuntimePath" | "v4PythonPath" | "quelmarisCliPath">,
): Record<string, string> {
  const env: Record<string, string> = {
    QUELMARIS_NO_SESSION_MENU: "1",
    QUELMARIS_WORKSPACE: rootPath,
    // Present and empty when off: the agent reads an absent variable from its own configuration.
    QUELMARIS_DEBUG: options.debugMode ? "1" : "",
    QUELMARIS_DECK_MODE: "1",
    QUELMARIS_SOURCE_PRODUCT_ID: "quelmaris-drelvaunt",
    QUELMARIS_ACTIVE_APPLICATION_ID: "drelvaunt-agent-chat",
    QUELMARIS_ACTIVE_SURFACE_ID: "agent-chat",
    QUELMARIS_WORKSPACE_KIND: "desktop-development-workspace",
    QUELMARIS_CAPABILITY_CATALOG_VERSION: "2026.08.03.1",
    QUELMARIS_CAPABILITY_SCOPE_ID: "drelvaunt.developer",
  };
  if (filled(settings.v4RuntimePath)) env.QUELMARIS_V4_AGENT_DIR = settings.v4RuntimePath;
  if (filled(settings.v4PythonPath)) env.QUELMARIS_V4_PYTHON = settings.v4PythonPath;
  const cli = filled(options.cliPath) ? options.cliPath : settings.quelmarisCliPath;
  if (filled(cli)) env.QUELMARIS_CLI_PATH = cli;
  return env;
}

/** The provider named after "--provider" in a V4 start command; "cloud" unless it is a known one. */
export function v4ProviderOf(command: string | null | undefined): V4ProviderId {
  const match = /--provider\s+(\S+)/.exec(command ?? "");
  return match && isProvider(match[1]) ? match[1] : "cloud";
}

export interface V4Invocation {
  shell: string;
  args: string[];
}

export type Outcome<T> = { ok: true; value: T } | { ok: false; message: string };

// Waits for one line on standard input (the pane sends it once it listens to
// the output, so nothing the runtime prints at start is lost), then runs the
// runtime's script as the main program with the remaining arguments.
export const V4_BOOTSTRAP =
  "import sys,runpy;sys.stdin.readline();sys.argv=sys.argv[1:];runpy.run_path(sys.argv[0],run_name='__main__')";

const LOOPBACK_HOSTS = ["localhost", "127.0.0.1", "[::1]"];

export function v4Invocation(
  python: string,
  runtimeDir: string,
  root: string,
  provider: string,
  prompt: string,
  gatewayUrl: string,
): Outcome<V4Invocation> {
  if (!isProvider(provider)) return { ok: false, message: "Choose a supported V4 provider." };
  if (gatewayUrl !== "") {
    let url: URL;
    try {
      url = new URL(gatewayUrl);
    } catch (e) {
      return { ok: false, message: e instanceof Error ? e.message : String(e) };
    }
    const secure = url.protocol === "https:" || (url.protocol === "http:" && LOOPBACK_HOSTS.includes(url.hostname));
    if (!secure) return { ok: false, message: "V4 gateway requires HTTPS or a local loopback URL." };
    if (url.username !== "" || url.password !== "") {
      return { ok: false, message: "Do not put credentials in the V4 gateway URL." };
    }
  }
  const args = [
    "-u",
    "-c",
    V4_BOOTSTRAP,
    runtimeDir + "/main_agent.py",
    "--non-interactive",
    "--provider",
    provider,
    "--workspace",
    root,
    "--prompt",
    prompt,
  ];
  if (gatewayUrl !== "") args.push("--gateway-url", gatewayUrl);
  return { ok: true, value: { shell: python, args } };
}

export function isBlankRoot(path: string | null | undefined): boolean {
  const t = (path ?? "").trim();
  return t === "" || t === ".";
}

/** The folder a pane starts in: its own, else the workspace root, else none. */
export function paneCwd(paneFolder: string | null | undefined, root: string | null | undefined): string {
  if (!isBlankRoot(paneFolder)) return (paneFolder ?? "").trim();
  if (!isBlankRoot(root)) return (root ?? "").trim();
  return "";
}

const singleQuoted = (text: string) => "'" + text.replace(/'/g, "'\\''") + "'";

// C0 controls and DEL. Typed into a terminal, the line discipline and the
// shell's line editor act on them before the shell reads the line (Ctrl-U
// erases what came before it, CR and LF end the line early, Tab completes),
// so no quoting can keep them inside a word: a typed line never carries one.
const CONTROL_CHARACTER = /[\x00-\x1f\x7f]/;

export const holdsControlCharacter = (text: string) => CONTROL_CHARACTER.test(text);

export const CLI_PATH_REFUSED = "The agent CLI path holds a control character, so it was not typed into the terminal.";
export const START_COMMAND_REFUSED = "The start command holds a control character, so it was not typed into the terminal.";

/**
 * Why a pane must not type this start command, or null when it may. The
 * command may carry the CLI path that `substituteCliPath` put in; the
 * message then names the path, which is what the user has to correct.
 */
export function typedLineRefusal(command: string | null | undefined, cliPath?: string | null): string | null {
  if (!command || !holdsControlCharacter(command)) return null;
  const path = (cliPath ?? "").trim();
  if (holdsControlCharacter(path) && command.includes(singleQuoted(path))) return CLI_PATH_REFUSED;
  return START_COMMAND_REFUSED;
}

export function substituteCliPath(command: string, cliPath: string | null | undefined): string {
  const path = (cliPath ?? "").trim();
  if (command === "" || path === "") return command;
  const match = /^quelmaris(?=\s|$)/i.exec(command);
  if (!match) return command;
  return singleQuoted(path) + command.slice(match[0].length);
}

export function applyAutoApprove(command: string, on: boolean): string {
  if (!/^quelmaris\s+(?:agent|chat)(?:\s|$)/.test(command)) return command;
  const bare = command.replace(/\s--auto-approve/g, "");
  return on ? bare + " --auto-approve" : bare;
}

export const DEV_SERVER_NOTICE =
  "\r\n\x1b[38;5;214m[dev server not started]\x1b[0m\r\n" +
  "This project has no npm dev/start/serve/preview script in package.json.\r\n" +
  "Add a script or use this pane as a normal shell.\r\n";

export type DevServerStart = { command: string | null; notice?: string };

const runsDevPlaceholder = (pane: Pick<PaneDefinition, "role" | "startupCommand">) =>
  pane.role === "dev" && pane.startupCommand === "npm run dev";

/**
 * The command a dev pane runs. The preset's "npm run dev" is a placeholder
 * for the project's own start script; a project without one gets a notice
 * and a plain shell. A failure of the look-up rejects with its message.
 */
export async function devServerCommand(
  pane: Pick<PaneDefinition, "role" | "startupCommand">,
  root: string,
  ask: (root: string) => Promise<string | null> = packageStartCommand,
): Promise<DevServerStart> {
  if (!runsDevPlaceholder(pane)) return { command: pane.startupCommand };
  const command = await ask(root.trim());
  if (command === null || command === undefined) return { command: null, notice: DEV_SERVER_NOTICE };
  return { command };
}

export const V4_READY =
  "V4 task input is ready. Enter a brief below. Configure the separate runtime and gateway in Settings before running a task.";
export const V4_NOT_CONFIGURED = "Configure the installed V4 runtime and Python in Settings first.";

/** What the native side says of the installed V4 runtime, as far as a launch reads it. */
export interface V4Readiness {
  v4Present?: unknown;
  v4Path?: unknown;
  python?: unknown;
}

/**
 * Everything a pane's launch is decided from. The last three are answers
 * the decision asks for (a `needs` outcome) and the pane fills in; they are
 * left undefined until then, so that a pane asks only what its launch needs
 * (the V4 task is taken from the store, which a mere question would not do).
 */
export interface LaunchInput {
  pane: Pick<PaneDefinition, "role" | "startupCommand" | "cwd">;
  workspace: Pick<WorkspaceDefinition, "id" | "rootPath" | "preset" | "quelmaris">;
  /** Whether the pane runs the workspace's main agent. */
  registersMain: boolean;
  settings: Pick<AppSettings, "v4RuntimePath" | "v4PythonPath" | "quelmarisCliPath">;
  /** The CLI the app found itself, for a main agent whose workspace and settings name none. */
  foundCliPath: string | null;
  /** The native side's shell for a pane that runs no program of its own. */
  shell: string;
  /** The settings' gateway as they stand once the readiness has come. */
  gatewayUrl?: string | null;
  task?: PendingV4Task | null;
  readiness?: V4Readiness | null;
  devStart?: DevServerStart;
}

export type LaunchNeed = "v4Task" | "v4Readiness" | "devStart";

export interface PaneLaunch {
  program: string;
  args: string[];
  env: Record<string, string>;
  cwd: string;
  /** Typed into the shell once it has settled; null types nothing. */
  command: string | null;
  /** Shown once the session exists ("" for none). */
  notice: string;
  /** The session runs a V4 task: the runtime waits for one line before it starts. */
  v4Task: boolean;
  /** The session's agent talks to the user's own provider, which needs its key. */
  byokAgent: boolean;
}

export type LaunchDecision =
  | { kind: "needs"; need: LaunchNeed }
  | { kind: "needsFolder" }
  | { kind: "awaitingTask" }
  | { kind: "refused"; message: string }
  | { kind: "spawn"; launch: PaneLaunch };

const text = (v: unknown) => (typeof v === "string" ? v : "");

/**
 * What a pane runs, with which arguments and variables and where; or why it
 * runs nothing yet; or why it must not run. Everything is settled before the
 * session exists, so that a failing look-up or a refused command leaves no
 * session behind.
 */
export function decideLaunch(input: LaunchInput): LaunchDecision {
  const { pane, workspace, registersMain } = input;
  const env = registersMain ? mainAgentEnv(workspace.rootPath, workspace.quelmaris, input.settings) : {};
  if (registersMain && !env.QUELMARIS_CLI_PATH && input.foundCliPath) env.QUELMARIS_CLI_PATH = input.foundCliPath;
  if (isBlankRoot(workspace.rootPath)) return { kind: "needsFolder" };
  const root = workspace.rootPath.trim();
  const cwd = paneCwd(pane.cwd, root) || root;

  if (registersMain && workspace.preset === V4_PRESET_ID) {
    if (input.task === undefined) return { kind: "needs", need: "v4Task" };
    const task = input.task;
    if (!task || task.workspaceId !== workspace.id || task.root !== workspace.rootPath) return { kind: "awaitingTask" };
    if (input.readiness === undefined) return { kind: "needs", need: "v4Readiness" };
    const readiness = input.readiness ?? {};
    const v4Path = text(readiness.v4Path);
    const python = text(readiness.python);
    if (readiness.v4Present !== true || !v4Path || !python) return { kind: "refused", message: V4_NOT_CONFIGURED };
    const provider = v4ProviderOf(pane.startupCommand);
    const invocation = v4Invocation(python, v4Path, root, provider, task.prompt, input.gatewayUrl ?? "");
    if (!invocation.ok) return { kind: "refused", message: invocation.message };
    return {
      kind: "spawn",
      launch: {
        program: invocation.value.shell,
        args: invocation.value.args,
        env,
        cwd,
        command: null,
        notice: "",
        v4Task: true,
        byokAgent: provider === "byok",
      },
    };
  }

  const stored = applyAutoApprove(pane.startupCommand ?? "", workspace.quelmaris.autoApprove);
  let command: string | null = registersMain ? substituteCliPath(stored, env.QUELMARIS_CLI_PATH) : stored;
  let notice = "";
  if (runsDevPlaceholder(pane)) {
    if (input.devStart === undefined) return { kind: "needs", need: "devStart" };
    command = input.devStart.command;
    notice = input.devStart.notice ?? "";
  }
  const refused = typedLineRefusal(command, registersMain ? env.QUELMARIS_CLI_PATH : null);
  if (refused) return { kind: "refused", message: refused };
  return {
    kind: "spawn",
    launch: { program: input.shell, args: [], env, cwd, command, notice, v4Task: false, byokAgent: false },
  };
}
