import { useId, useMemo, useRef, useState } from "react";
import { useActiveWorkspace, useAppStore, useAppStoreApi } from "../../shell/store";
import { renderMarkdown } from "../../widgets/markdown";
import { messageOf } from "../bridge";
import { checkBrowserCompatibility, matchTemplateTab, runSkyrelTab, type ServiceTabEnv } from "../serviceTabs";
import "./views.css";

function ServiceResult() {
  const markdown = useAppStore((s) => s.serviceResult);
  const html = useMemo(() => (markdown ? renderMarkdown(markdown) : ""), [markdown]);
  if (!markdown) return <p className="tool-view__empty">{NO_RESULT}</p>;
  return <div className="markdown-body tool-view__result" dangerouslySetInnerHTML={{ __html: html }} />;
}

/** The request box, busy flag and error line of a service tab, and how an action reaches the result view. */
function useServiceAction() {
  const store = useAppStoreApi();
  const workspace = useActiveWorkspace();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const env = (): ServiceTabEnv => {
    const s = store.getState();
    return { auth: s.auth, getAuthToken: s.getAuthToken, settings: s.settings, workspaceRoot: workspace?.rootPath || null };
  };
  const run = async (action: (env: ServiceTabEnv) => Promise<string>) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      store.getState().setServiceResult(await action(env()));
    } catch (reason) {
      setError(messageOf(reason));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return { busy, error, run, hasWorkspace: workspace !== null };
}

export const SKYREL_NEEDS_REQUEST = "Describe the analysis above to run Sky-Rel.";
export const BROWSERS_NEED_PROJECT = "The browser check needs a project with a folder.";
export const TEMPLATES_NEED_REQUEST = "Describe the site above to match a template.";
export const NO_RESULT = "Results of Sky-Rel and template matches appear here.";

/** Why the actions beside it are greyed, when they are. */
function WhyLine({ id, why }: { id: string; why: string | null }) {
  return why ? (
    <p className="tool-view__why" id={id}>
      {why}
    </p>
  ) : null;
}

function ErrorLine({ error }: { error: string | null }) {
  return error ? (
    <p className="tool-view__error" role="alert">
      {error}
    </p>
  ) : null;
}

export function SkyrelTab() {
  const [request, setRequest] = useState("");
  const { busy, error, run, hasWorkspace } = useServiceAction();
  const blank = request.trim() === "";
  const whyId = useId();
  const why = busy ? null : [blank ? SKYREL_NEEDS_REQUEST : null, !hasWorkspace ? BROWSERS_NEED_PROJECT : null].filter(Boolean).join(" ") || null;
  return (
    <div className="tool-view">
      <p className="tool-view__intro">
        Routed code analysis via Sky-Rel (authenticated API). Use for architecture reviews, refactors, module routing, and cross-browser
        checks.
      </p>
      <textarea
        className="tool-view__request"
        rows={4}
        aria-label="Sky-Rel request"
        placeholder="e.g. Analyze src/ for dependency issues and suggest refactor plan"
        value={request}
        onChange={(e) => setRequest(e.target.value)}
      />
      <div className="tool-view__actions">
        <button
          type="button"
          className="tool-view__btn"
          disabled={busy || blank}
          aria-describedby={blank && why ? whyId : undefined}
          onClick={() => void run((env) => runSkyrelTab(env, "preflight", request))}
        >
          Preflight
        </button>
        <button
          type="button"
          className="tool-view__btn tool-view__btn--primary"
          disabled={busy || blank}
          aria-describedby={blank && why ? whyId : undefined}
          onClick={() => void run((env) => runSkyrelTab(env, "process", request))}
        >
          {busy ? "Running…" : "Run Sky-Rel"}
        </button>
        <button
          type="button"
          className="tool-view__btn"
          disabled={busy || !hasWorkspace}
          aria-describedby={!hasWorkspace && why ? whyId : undefined}
          onClick={() => void run(checkBrowserCompatibility)}
        >
          Check Chromium / Firefox / WebKit
        </button>
      </div>
      <WhyLine id={whyId} why={why} />
      <ErrorLine error={error} />
      <ServiceResult />
    </div>
  );
}

export function TemplatesTab() {
  const [request, setRequest] = useState("");
  const { busy, error, run } = useServiceAction();
  const whyId = useId();
  const why = !busy && request.trim() === "" ? TEMPLATES_NEED_REQUEST : null;
  return (
    <div className="tool-view">
      <p className="tool-view__intro">Match a vision to HTML templates (Template Service). Best for landing pages, dashboards, and marketing sites.</p>
      <textarea
        className="tool-view__request"
        rows={4}
        aria-label="Template request"
        placeholder="e.g. Modern gaming studio landing page with dark theme and hero video"
        value={request}
        onChange={(e) => setRequest(e.target.value)}
      />
      <div className="tool-view__actions">
        <button
          type="button"
          className="tool-view__btn tool-view__btn--primary"
          disabled={busy || request.trim() === ""}
          aria-describedby={why ? whyId : undefined}
          onClick={() => void run((env) => matchTemplateTab(env, request))}
        >
          {busy ? "Matching…" : "Match template"}
        </button>
      </div>
      <WhyLine id={whyId} why={why} />
      <ErrorLine error={error} />
      <ServiceResult />
    </div>
  );
}
