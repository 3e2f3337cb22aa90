import { useId, useState } from "react";
import { failureText, useActiveWorkspace, useAppStore, useAppStoreApi } from "../shell/store";
import type { DeckRunStore } from "../terminal/deckRunStore";
import { sendToMainAgent } from "../terminal/sendToMainAgent";
import { MediaTools } from "./MediaTools";
import { mainAgentReachable } from "./requests";
import { aspectRatios, briefLongEnough, PLAN_SENT, planBrief, routeWarning, workflows, type PlanForm } from "./planner";

/** The media tools and the production planner, for the Create page and the deck's Creative tab. */
export function CreativeTab() {
  const store = useAppStoreApi<DeckRunStore>();
  const project = useActiveWorkspace();
  const authenticated = useAppStore((s) => s.auth.authenticated);
  const mainAgentPtyId = useAppStore((s: DeckRunStore) => s.mainAgentPtyId);
  const pushPromptHistory = useAppStore((s: DeckRunStore) => s.pushPromptHistory);
  const [form, setForm] = useState<PlanForm>({
    workflow: "storyboard",
    title: "",
    brief: "",
    duration: "30",
    aspectRatio: "16:9",
  });
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);
  const briefId = useId();

  const set = (changes: Partial<PlanForm>) => setForm((f) => ({ ...f, ...changes }));
  const warning = routeWarning(project, authenticated, mainAgentPtyId);
  const allowed = briefLongEnough(form.brief) && mainAgentReachable(project, authenticated, mainAgentPtyId);

  const plan = async () => {
    setBusy(true);
    setMessage(null);
    try {
      await sendToMainAgent(planBrief(form, project?.rootPath), project?.id, { store });
      pushPromptHistory(`[Zizozuze D2/${form.workflow}] ${form.brief.trim()}`);
      setMessage({ text: PLAN_SENT, error: false });
    } catch (reason) {
      setMessage({ text: failureText(reason), error: true });
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="creative-tab">
      <MediaTools />
      <section className="eco-panel creative-planner" aria-labelledby={`${briefId}-heading`}>
        <h2 id={`${briefId}-heading`}>Zizozuze D2 planning</h2>
        <p className="media-hint">
          Plan video, storyboard, commercial, avatar, music-video, and audio workflows through the native V2 Creative
          Agent. Rendering, billing, publishing, and identity processing remain blocked until a later explicit approval.
        </p>
        <div className="media-fields">
          <label>
            <span>Workflow</span>
            <select value={form.workflow} onChange={(e) => set({ workflow: e.target.value })}>
              {workflows.map((w) => (
                <option key={w.id} value={w.id}>
                  {w.label}
                </option>
              ))}
            </select>
          </label>
          <label className="media-wide">
            <span>Title (optional)</span>
            <input
              value={form.title}
              placeholder="Campaign or project title"
              onChange={(e) => set({ title: e.target.value })}
            />
          </label>
        </div>
        <textarea
          id={briefId}
          aria-label="Creative brief"
          rows={6}
          value={form.brief}
          placeholder="Creative brief, audience, style, must-have scenes, references, and delivery goal…"
          onChange={(e) => set({ brief: e.target.value })}
        />
        <div className="media-fields">
          <label>
            <span>Duration (seconds)</span>
            <input
              type="number"
              min={5}
              max={600}
              value={form.duration}
              onChange={(e) => set({ duration: e.target.value })}
            />
          </label>
          <label>
            <span>Aspect ratio</span>
            <select value={form.aspectRatio} onChange={(e) => set({ aspectRatio: e.target.value })}>
              {aspectRatios.map((r) => (
                <option key={r.value} value={r.value}>
                  {r.label}
                </option>
              ))}
            </select>
          </label>
        </div>
        {warning ? <p className="media-warning">{warning}</p> : null}
        <div className="media-actions">
          <button type="button" className="eco-primary" disabled={busy || !allowed} onClick={() => void plan()}>
            {busy ? "Routing…" : "Plan with Zizozuze D2"}
          </button>
        </div>
        {message ? (
          <p className={message.error ? "media-error" : "media-success"} role={message.error ? "alert" : "status"}>
            {message.text}
          </p>
        ) : null}
      </section>
    </div>
  );
}
