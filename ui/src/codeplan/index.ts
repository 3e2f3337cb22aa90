// What the rest of the front end uses of the code-plan engine. The agent
// prompt reads the routing test, the read-only planner and the plan line from
// here; the code-plan panel and the service tabs read the rest.
import { planOnly, isOrvikPrompt, type PlanResult } from "./planner";
import { orvikSummaryLine } from "./planFormat";

export { orvikSummaryLine, ORVIK_SUMMARY_PREFIX, parseExecutionPayload, formatExecutionPayload, isSafePlanPath } from "./planFormat";
export type { OrvikExecutionPayload, OrvikInstruction } from "./planFormat";
export { applyAstMutation } from "./astTransformer";
export { executePlan, formatStepResults, parseDiagnostics } from "./executor";
export type { PlanContext, PlanStepResult, Diagnostic } from "./executor";
export {
  isOrvikPrompt,
  planOnly,
  preparePlan,
  repairPlan,
  PlanApplication,
  matchTemplateByTags,
  projectHasContent,
  scanProjectMetadata,
  architectPlan,
  buildFallbackPlan,
} from "./planner";
export type { PlanResult, PlanRequest, ProjectMetadata } from "./planner";
export {
  loadTemplateCatalog,
  matchTemplate,
  scaffoldTemplate,
  serviceErrorText,
  templateServiceUrl,
  staticTemplateCatalog,
  builtinTemplates,
  curatedTemplateGroups,
} from "./templateService";
export type { TemplateCatalog, CatalogGroup, CatalogTemplate } from "./templateService";
export { skyrelPreflight, skyrelProcess, skyrelExecute, browserCompatibilityRequest, scanWebSources, renderServiceResult, skyrelServiceUrl } from "./skyrel";
export { pageInvoke } from "./bridge";
export { runSkyrelTab, checkBrowserCompatibility, matchTemplateTab } from "./serviceTabs";
export type { ServiceTabEnv } from "./serviceTabs";

/**
 * The planner in the shape the project deck's prompt asks for (its context
 * names the project folder `rootPath` and the brief `request`).
 */
export const deckCodePlanner = {
  isOrvikPrompt,
  planOnly: (c: { skyrelUrl: string; templateUrl: string; token: string | null; rootPath: string; request: string }) =>
    planOnly({ skyrelUrl: c.skyrelUrl, templateUrl: c.templateUrl, token: c.token, workspaceRoot: c.rootPath, userPrompt: c.request }),
  orvikSummaryLine: (result: PlanResult) => orvikSummaryLine(result),
};
