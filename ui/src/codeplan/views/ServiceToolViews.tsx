import { useMemo, useRef, useState } from "react";
import { useActiveWorkspace, useAppStore, useAppStoreApi } from "../../shell/store";
import { renderMarkdown } from "../../widgets/markdown";
import { messageOf } from "../bridge";
import { checkBrowserCompatibility, matchTemplateTab, runSkyrelTab, type ServiceTabEnv } from "../serviceTabs";
import "./views.css";

function ServiceResult() {
  const markdown = useAppStore((s) => s.serviceResult);
  const html = useMemo(() => (markdown ? renderMarkdown(markdown) : ""), [markdown]);
  if (!markdown) return null;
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
        <button type="button" className="tool-view__btn" disabled={busy || blank} onClick={() => void run((env) => runSkyrelTab(env, "preflight", request))}>
          Preflight
        </button>
        <button
          type="button"
          className="tool-view__btn tool-view__btn--primary"
          disabled={busy || blank}
          onClick={() => void run((env) => runSkyrelTab(env, "process", request))}
        >
          {busy ? "Running…" : "Run Sky-Rel"}
        </button>
        <button type="button" className="tool-view__btn" disabled={busy || !hasWorkspace} onClick={() => void run(checkBrowserCompatibility)}>
          Check Chromium / Firefox / WebKit
        </button>
      </div>
      <ErrorLine error={error} />
      <ServiceResult />
    </div>
  );
}

export function TemplatesTab() {
  const [request, setRequest] = useState("");
  const { busy, error, run } = useServiceAction();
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
          onClick={() => void run((env) => matchTemplateTab(env, request))}
        >
          {busy ? "Matching…" : "Match template"}
        </button>
      </div>
      <ErrorLine error={error} />
      <ServiceResult />
    </div>
  );
}
