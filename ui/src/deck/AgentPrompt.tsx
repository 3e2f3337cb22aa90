import { useRef, useState, type KeyboardEvent } from "react";
import { ptyKill } from "../shell/commands";
import {
  DEFAULT_SKYREL_URL,
  DEFAULT_TEMPLATE_URL,
  failureText,
  useActiveWorkspace,
  useAppStore,
  useAppStoreApi,
} from "../shell/store";
import type { DeckRunStore } from "../terminal/deckRunStore";
import { V4_PRESET_ID } from "../lib/presets";
import { useCodePlanner } from "./codePlan";
import { sendToMainAgent } from "../terminal/sendToMainAgent";
import { firstCodePoints, codePointLength } from "../lib/text";

export const PROMPT_CHANGED = "The active project changed. Review your brief before sending it again.";
export const V4_STOPPED = "V4 task stopped by the user.";

const HISTORY_SHOWN = 12;

// The notes put their own full stop after the reason; most reasons already end with one.
const reasonText = (reason: unknown) => failureText(reason).replace(/\.\s*$/, "");
const HISTORY_WIDTH = 60;

export const historyLabel = (entry: string) =>
  codePointLength(entry) > HISTORY_WIDTH ? `${firstCodePoints(entry, HISTORY_WIDTH)}…` : entry;

export interface PromptConditions {
  isV4: boolean;
  authenticated: boolean;
  mainAgentRunning: boolean;
  orvikAutoRoute: boolean | undefined;
}

export function canSendPrompt(c: PromptConditions): boolean {
  return c.isV4 ? !c.mainAgentRunning : c.mainAgentRunning && c.authenticated;
}

export function promptHint(c: PromptConditions): string {
  if (c.isV4) return "A V4 brief starts one task in your configured runtime. Stop or finish it before starting another.";
  if (!c.authenticated) return "Login first — prompts are disabled until authenticated.";
  return c.orvikAutoRoute !== false
    ? "ORVIK auto-route ON — build/repair prompts run pipeline first, then Main Agent."
    : "Sends to Main Agent terminal (Enter). Shift+Enter = new line.";
}

/** The comfort prompt below the panes: briefs for the Main Agent without typing into its terminal. */
export function AgentPrompt() {
  const store = useAppStoreApi<DeckRunStore>();
  const planner = useCodePlanner();
  const settings = useAppStore((s) => s.settings);
  const authenticated = useAppStore((s) => s.auth.authenticated);
  const mainAgentPtyId = useAppStore((s: DeckRunStore) => s.mainAgentPtyId);
  const history = useAppStore((s: DeckRunStore) => s.promptHistory);
  const workspace = useActiveWorkspace();

  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState("");
  // A failed send's note stays below the prompt until the user edits the brief or sends again.
  const [failure, setFailure] = useState("");
  // The busy state as of this instant: a second Enter can arrive before React re-renders.
  const busyRef = useRef(false);

  if (settings.comfortPromptEnabled === false) {
    return (
      <section className="comfort-prompt comfort-prompt--disabled" aria-label="Comfort prompt">
        <h2>Comfort prompt</h2>
        <p className="comfort-prompt__hint">Disabled in Settings → enable “Comfort prompt”.</p>
      </section>
    );
  }

  const isV4 = workspace?.preset === V4_PRESET_ID;
  const conditions: PromptConditions = {
    isV4,
    authenticated,
    mainAgentRunning: Boolean(mainAgentPtyId),
    orvikAutoRoute: settings.orvikAutoRoute,
  };
  const canSend = canSendPrompt(conditions);

  const send = async () => {
    const brief = text.trim();
    if (!brief || !canSend || busyRef.current || !workspace) return;
    busyRef.current = true;
    setBusy(true);
    setNote("");
    setFailure("");
    const start = store.getState();
    const workspaceId = workspace.id;
    const seenPty = start.mainAgentPtyId;
    try {
      let planLine = "";
      const autoRoute = start.settings.orvikAutoRoute !== false;
      if (!isV4 && autoRoute && workspace.rootPath && planner.isOrvikPrompt(brief)) {
        setNote("Preparing a coding plan…");
        try {
          const token = start.auth.hasToken ? await start.getAuthToken() : null;
          const result = await planner.planOnly({
            skyrelUrl: start.settings.skyrelUrl || DEFAULT_SKYREL_URL,
            templateUrl: start.settings.templateUrl || DEFAULT_TEMPLATE_URL,
            token,
            rootPath: workspace.rootPath,
            request: brief,
          });
          planLine = planner.orvikSummaryLine(result);
          store.getState().setServiceResult(result.summary);
          setNote("Read-only plan attached.");
        } catch (reason) {
          planLine = "";
          setNote(`Planning unavailable: ${reasonText(reason)}. Sending your brief to the agent.`);
        }
      }
      const now = store.getState();
      const agentMoved = !isV4 && (!now.auth.authenticated || now.mainAgentPtyId !== seenPty);
      if (agentMoved || now.activeWorkspaceId !== workspaceId) throw new Error(PROMPT_CHANGED);
      await sendToMainAgent(planLine ? `${planLine}\n${brief}` : brief, workspaceId, { store });
      store.getState().pushPromptHistory(brief);
      setText("");
    } catch (reason) {
      const message = `Brief not confirmed: ${reasonText(reason)}. Check the agent before resending.`;
      setNote(message);
      setFailure(message);
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const stopV4 = async () => {
    const id = store.getState().mainAgentPtyId;
    if (!id) return;
    try {
      await ptyKill(id);
    } catch (reason) {
      setFailure(failureText(reason));
      return;
    }
    const state = store.getState();
    state.interruptRun(V4_STOPPED);
    state.setMainAgentPtyId(null);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key !== "Enter" || e.shiftKey || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void send();
  };

  return (
    <section className="comfort-prompt" aria-label="Comfort prompt">
      <div className="comfort-prompt__head">
        <h2>Comfort prompt</h2>
        <p className="comfort-prompt__hint">{promptHint(conditions)}</p>
      </div>
      <div className="comfort-prompt__row">
        <textarea
          aria-label="Brief for the agent"
          rows={3}
          placeholder="Describe what the agent should do…"
          value={text}
          disabled={!canSend || busy}
          onChange={(e) => {
            setText(e.target.value);
            setFailure("");
          }}
          onKeyDown={onKeyDown}
        />
        <div className="comfort-prompt__actions">
          <button
            type="button"
            className="comfort-prompt__send"
            disabled={!text.trim() || !canSend || busy}
            onClick={() => void send()}
          >
            {busy ? note || "Sending…" : "Send to agent"}
          </button>
          {isV4 && mainAgentPtyId ? (
            <button type="button" className="comfort-prompt__stop" onClick={() => void stopV4()}>
              Stop V4 task
            </button>
          ) : null}
          {history.length > 0 ? (
            <select
              aria-label="Recent prompts"
              value=""
              onChange={(e) => {
                const entry = history[Number(e.target.value)];
                if (entry !== undefined) {
                  setText(entry);
                  setFailure("");
                }
              }}
            >
              <option value="">Recent prompts…</option>
              {history.slice(0, HISTORY_SHOWN).map((entry, i) => (
                <option key={entry} value={i}>
                  {historyLabel(entry)}
                </option>
              ))}
            </select>
          ) : null}
        </div>
      </div>
      {failure ? (
        <p className="comfort-prompt__failure" role="alert">
          {failure}
        </p>
      ) : null}
    </section>
  );
}
