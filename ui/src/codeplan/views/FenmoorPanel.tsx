import { useId, useRef, useState } from "react";
import { confirmAction } from "../../shell/api";
import { runFenmoorRepoCommand } from "../../shell/commands";
import { useActiveWorkspace, useAppStoreApi } from "../../shell/store";
import { messageOf } from "../bridge";
import "./views.css";
import { shownName } from "../../lib/text";

type Action = "list" | "status" | "pull" | "push";
type Visibility = "private" | "restricted" | "public";

export const FENMOOR_LOGIN_REQUIRED = "A valid Quelmaris login is required for Fenmoor repository operations.";
export const FENMOOR_PULL_NAME = "Enter a Fenmoor repository name before pulling.";
/** Why the other repository actions wait: one Fenmoor command runs at a time. */
export function fenmoorBusy(action: string): string {
  const names: Record<string, string> = { list: "List repositories", status: "Workspace status", pull: "Pull", push: "Push" };
  return `${names[action] ?? action} is running; the other actions wait for it.`;
}
const INITIAL_OUTPUT = "Choose an operation to inspect or synchronize this workspace with Quelmaris Fenmoor.";

/** The CLI's terminal colour sequences (ESC "[" digits and ";" "m") removed, then trimmed. */
export function stripColours(text: string): string {
  return text.replace(/\u001b\[[0-9;]*m/g, "").trim();
}

export function FenmoorPanel({ confirm = confirmAction }: { confirm?: (message: string) => Promise<boolean> }) {
  const store = useAppStoreApi();
  const workspace = useActiveWorkspace();
  const [name, setName] = useState("");
  const [visibility, setVisibility] = useState<Visibility>("private");
  const [running, setRunning] = useState<Action | null>(null);
  const [output, setOutput] = useState(INITIAL_OUTPUT);
  const busy = useRef(false);

  if (!workspace) {
    return (
      <div className="tool-view">
        <p className="tool-view__error">Select a workspace first.</p>
      </div>
    );
  }

  const act = async (action: Action) => {
    if (busy.current) return;
    const state = store.getState();
    if (!state.auth.authenticated) {
      setOutput(FENMOOR_LOGIN_REQUIRED);
      return;
    }
    const repositoryName = name.trim();
    if (action === "pull" && repositoryName === "") {
      setOutput(FENMOOR_PULL_NAME);
      return;
    }
    busy.current = true;
    try {
      if (action === "push") {
        const question =
          `Push “${shownName(workspace.name)}” to Quelmaris Fenmoor as ${visibility}?\n\n` +
          `This uploads readable project files from ${shownName(workspace.rootPath)}.`;
        if (!(await confirm(question))) return;
      }
      setRunning(action);
      setOutput(`${action === "push" ? "Uploading" : "Running"} Fenmoor repository ${action}…`);
      try {
        const text = await runFenmoorRepoCommand({
          action,
          rootPath: workspace.rootPath,
          repositoryName: repositoryName || null,
          visibility: action === "push" ? visibility : null,
          cliPath: state.settings.quelmarisCliPath || null,
        });
        setOutput(stripColours(text) || `${action} completed.`);
      } catch (reason) {
        setOutput(stripColours(messageOf(reason)));
      }
    } finally {
      busy.current = false;
      setRunning(null);
    }
  };

  const disabled = running !== null;
  const whyId = useId();
  return (
    <div className="tool-view fenmoor-panel">
      <p className="tool-view__intro">
        Native controls for user repositories stored in Quelmaris Fenmoor. The Quelmaris marketplace is not used as the repository
        backend.
      </p>
      <label className="tool-view__field">
        <span>Repository name (optional for push; required for pull)</span>
        <input type="text" value={name} placeholder={shownName(workspace.name)} spellCheck={false} onChange={(e) => setName(e.target.value)} />
      </label>
      <label className="tool-view__field">
        <span>Push visibility</span>
        <select value={visibility} onChange={(e) => setVisibility(e.target.value as Visibility)}>
          <option value="private">Private</option>
          <option value="restricted">Restricted</option>
          <option value="public">Public</option>
        </select>
      </label>
      <div className="tool-view__actions">
        <button type="button" className="tool-view__btn" disabled={disabled} aria-describedby={disabled ? whyId : undefined} onClick={() => void act("list")}>
          List repositories
        </button>
        <button type="button" className="tool-view__btn" disabled={disabled} aria-describedby={disabled ? whyId : undefined} onClick={() => void act("status")}>
          Workspace status
        </button>
        <button type="button" className="tool-view__btn" disabled={disabled} aria-describedby={disabled ? whyId : undefined} onClick={() => void act("pull")}>
          Pull
        </button>
        <button type="button" className="tool-view__btn tool-view__btn--primary" disabled={disabled} aria-describedby={disabled ? whyId : undefined} onClick={() => void act("push")}>
          {running === "push" ? "Pushing…" : "Push to Fenmoor"}
        </button>
      </div>
      {running !== null ? (
        <p className="tool-view__why" id={whyId}>
          {fenmoorBusy(running)}
        </p>
      ) : null}
      <pre className="tool-view__log fenmoor-panel__output" aria-live="polite">
        {output}
      </pre>
    </div>
  );
}
