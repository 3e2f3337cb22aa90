import { useEffect, useRef, useState } from "react";
import { recordLocalRun } from "../../shell/commands";
import { useActiveWorkspace, useAppStore, useAppStoreApi } from "../../shell/store";
import type { LocalRun } from "../../types/records";
import { randomId } from "../../lib/uuid";
import { cutUtf8 } from "../../shell/runReceipts";
import { messageOf, pageInvoke } from "../bridge";
import { executePlan, formatStepResults, type PlanContext } from "../executor";
import { formatExecutionPayload, parseExecutionPayload } from "../planFormat";
import {
  architectPlan,
  KEYWORD_RULES,
  PlanApplication,
  projectHasContent,
  scanProjectMetadata,
  type TemplateMatch,
} from "../planner";
import { skyrelServiceUrl, templateServiceUrl } from "../serviceUrls";
import { loadTemplateCatalog, matchTemplate, staticTemplateCatalog, type TemplateCatalog } from "../templateService";
import { activeProjectKey } from "./workspaceKey";
import "./views.css";

export const PLANNER_EMPTY =
  "The planner did not return executable changes. Use the main agent or retry planning when the service is available.";
export const NOT_APPROVED = "Review the JSON plan and explicitly approve it before applying workspace changes.";
export const PROJECT_CHANGED = "The active project changed. Review its plan before applying.";
export const INVALID_PAYLOAD = "The execution plan is not a valid ORVIK payload.";
export const REVISED_PLAN = "A revised plan is ready. Review and approve it before applying.";
const RUNNING_SUMMARY = "Applying the reviewed plan and validating the project.";
const TITLE_BYTES = 500;
const SUMMARY_BYTES = 12_000;

const PLAN_PLACEHOLDER = '{"workspace_type":"GREENFIELD","analysis":{"target_files":[]},"instructions":[]}';

type Phase = "idle" | "architect" | "execute";

/** What an approval is bound to: this project, this folder and this exact plan text. */
const approvalKeyOf = (workspaceId: string, root: string, plan: string) => JSON.stringify([workspaceId, root, plan]);

function CatalogView({ catalog }: { catalog: TemplateCatalog }) {
  return (
    <details className="orvik-catalog">
      <summary>{`Template catalog (${catalog.source}, ${catalog.totalTemplates} total · ${catalog.catalog.length} ORVIK categories)`}</summary>
      {catalog.catalog.map((group) => (
        <div key={group.category} className="orvik-catalog__group">
          <strong>{`${group.label} (${group.count})`}</strong>
          <ul>
            {group.templates.map((t) => (
              <li key={t.id}>
                <code>{t.id}</code>
                {` — vars: ${t.variables.join(", ")}`}
              </li>
            ))}
          </ul>
        </div>
      ))}
    </details>
  );
}

/** The two-step road through the code-plan engine: a read-only plan, then an approved application. */
export function OrvikPanel() {
  const store = useAppStoreApi();
  const workspace = useActiveWorkspace();
  const hasToken = useAppStore((s) => s.auth.hasToken);
  const skyrelSetting = useAppStore((s) => s.settings.skyrelUrl);
  const templateSetting = useAppStore((s) => s.settings.templateUrl);
  const [request, setRequest] = useState("");
  const [planText, setPlanText] = useState("");
  const [phase, setPhase] = useState<Phase>("idle");
  const [error, setError] = useState<string | null>(null);
  const [log, setLog] = useState<string | null>(null);
  const [approvalKey, setApprovalKey] = useState("");
  const [catalog, setCatalog] = useState<TemplateCatalog>(() => staticTemplateCatalog());
  // Set at once on a click, before React renders the busy phase, so that a
  // second click in between finds it.
  const busy = useRef(false);

  const workspaceId = workspace?.id ?? "";
  const root = workspace?.rootPath ?? "";
  const renderedProject = workspace ? JSON.stringify([workspace.id, workspace.rootPath]) : "";
  const projectChanged = (since: string) => activeProjectKey(store.getState()) !== since;

  useEffect(() => {
    setPlanText("");
    setApprovalKey("");
    setLog(null);
  }, [workspaceId, root]);

  useEffect(() => {
    let open = true;
    void (async () => {
      const token = hasToken ? await store.getState().getAuthToken() : null;
      const loaded = await loadTemplateCatalog(pageInvoke, templateServiceUrl(templateSetting), token);
      if (open) setCatalog(loaded);
    })();
    return () => {
      open = false;
    };
  }, [hasToken, templateSetting, store]);

  const approved = approvalKey !== "" && approvalKey === approvalKeyOf(workspaceId, root, planText);
  const running = phase !== "idle";

  const architect = async () => {
    if (!root || !request.trim() || busy.current) return;
    busy.current = true;
    const since = renderedProject;
    setPhase("architect");
    setError(null);
    setLog(null);
    setApprovalKey("");
    try {
      const token = store.getState().auth.hasToken ? await store.getState().getAuthToken() : null;
      const hasContent = await projectHasContent(pageInvoke, root);
      let templateMatch: TemplateMatch | null = null;
      if (!hasContent || KEYWORD_RULES.templateLookup.test(request)) {
        const reply = await matchTemplate(pageInvoke, templateServiceUrl(templateSetting), token, request);
        const template = reply?.template as Record<string, unknown> | undefined;
        if (template && typeof template === "object" && typeof template.id === "string" && template.id !== "") {
          templateMatch = {
            id: template.id,
            category: typeof template.category === "string" ? template.category : "",
            confidence: typeof reply.confidence === "number" ? reply.confidence : 0,
          };
        }
      }
      const astMetadata = hasContent && token ? await scanProjectMetadata(pageInvoke, root, request) : null;
      const plan = await architectPlan(
        pageInvoke,
        { userPrompt: request, workspaceRoot: root, isExistingProject: hasContent, astMetadata, templateMatch },
        skyrelServiceUrl(skyrelSetting),
        token,
      );
      if (projectChanged(since)) return;
      setPlanText(formatExecutionPayload(plan));
      if (plan.instructions.length === 0) setError(PLANNER_EMPTY);
      setLog(
        `Architect: ${plan.workspace_type} · ${plan.analysis.detected_framework ?? "unknown"} · ${plan.instructions.length} instruction(s)`,
      );
    } catch (reason) {
      if (!projectChanged(since)) setError(messageOf(reason));
    } finally {
      busy.current = false;
      setPhase("idle");
    }
  };

  const apply = async () => {
    if (!root || planText.trim() === "" || busy.current) return;
    if (!approved) {
      setError(NOT_APPROVED);
      return;
    }
    busy.current = true;
    const since = renderedProject;
    setPhase("execute");
    setError(null);
    const receipt: LocalRun = {
      id: randomId(),
      workspace: root,
      title: cutUtf8(`Approved code plan: ${request}`, TITLE_BYTES),
      status: "running",
      summary: RUNNING_SUMMARY,
    };
    let recorded = false;
    try {
      const token = store.getState().auth.hasToken ? await store.getState().getAuthToken() : null;
      if (projectChanged(since)) throw PROJECT_CHANGED;
      const plan = parseExecutionPayload(planText);
      if (!plan) throw INVALID_PAYLOAD;
      await recordLocalRun(receipt);
      recorded = true;
      const context: PlanContext = {
        skyrelUrl: skyrelServiceUrl(skyrelSetting),
        templateUrl: templateServiceUrl(templateSetting),
        token,
        workspaceRoot: root,
        userPrompt: request,
      };
      const results = await executePlan(plan, context, pageInvoke);
      const report = formatStepResults(results);
      await recordLocalRun({
        ...receipt,
        status: results.every((r) => r.success) ? "complete" : "failed",
        summary: cutUtf8(report, SUMMARY_BYTES),
      });
      if (projectChanged(since)) return;
      const failedCheck = results.find((r) => r.layer === "stabilization" && !r.success && r.error);
      if (failedCheck?.error && token) {
        // One repair per application: a plan that keeps failing comes back to the user.
        const revised = await new PlanApplication().repair(plan, failedCheck.error, context, pageInvoke);
        if (projectChanged(since)) return;
        if (revised) {
          setPlanText(formatExecutionPayload(revised));
          setApprovalKey("");
          setLog(`${report}\n\n${REVISED_PLAN}`);
          return;
        }
      }
      setLog(report);
      setApprovalKey("");
    } catch (reason) {
      const message = messageOf(reason);
      if (recorded) {
        try {
          await recordLocalRun({ ...receipt, status: "failed", summary: cutUtf8(message, SUMMARY_BYTES) });
        } catch {
          // The error shown below is what matters; the receipt stays as it was.
        }
      }
      setError(message);
    } finally {
      busy.current = false;
      setPhase("idle");
    }
  };

  return (
    <div className="orvik-panel tool-view">
      <p className="tool-view__intro">
        ORVIK V1.1 — Architect creates a read-only Greenfield/Brownfield plan. Review the exact JSON and explicitly approve it before
        any transactional workspace changes.
      </p>
      <textarea
        className="tool-view__request"
        rows={4}
        aria-label="ORVIK request"
        placeholder="e.g. Add Stripe billing to my Express app / Build a SaaS landing with auth"
        value={request}
        onChange={(e) => setRequest(e.target.value)}
      />
      <div className="tool-view__actions">
        <button
          type="button"
          className="tool-view__btn"
          disabled={running || !root || request.trim() === ""}
          onClick={() => void architect()}
        >
          {phase === "architect" ? "Architect…" : "1. Architect JSON"}
        </button>
        <button
          type="button"
          className="tool-view__btn tool-view__btn--primary"
          disabled={running || !root || planText.trim() === "" || !approved}
          onClick={() => void apply()}
        >
          {phase === "execute" ? "Applying…" : "2. Apply approved plan"}
        </button>
      </div>
      <label className="tool-view__field">
        <span>Execution payload (JSON)</span>
        <textarea
          className="orvik-panel__plan"
          rows={12}
          spellCheck={false}
          placeholder={PLAN_PLACEHOLDER}
          value={planText}
          onChange={(e) => {
            setPlanText(e.target.value);
            setApprovalKey("");
          }}
        />
      </label>
      <label className="tool-view__check">
        <input
          type="checkbox"
          checked={approved}
          disabled={planText.trim() === "" || running}
          onChange={(e) => setApprovalKey(e.target.checked ? approvalKeyOf(workspaceId, root, planText) : "")}
        />
        <span>I reviewed this plan and approve its workspace file changes.</span>
      </label>
      {error ? (
        <p className="tool-view__error" role="alert">
          {error}
        </p>
      ) : null}
      {log ? <pre className="tool-view__log">{log}</pre> : null}
      <CatalogView catalog={catalog} />
    </div>
  );
}
