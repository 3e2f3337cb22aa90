import { createContext, useContext } from "react";

// The comfort prompt's road to the code-plan engine; a view tree (a test) may
// hand the prompt a planner of its own.
import { deckCodePlanner } from "../codeplan";

export interface PlanContext {
  skyrelUrl: string;
  templateUrl: string;
  token: string | null;
  rootPath: string;
  request: string;
}

export interface PlanResult {
  payload: unknown;
  payloadJson?: string;
  results: unknown[];
  summary: string;
  executed: boolean;
}

export interface CodePlanner {
  isOrvikPrompt(text: string): boolean;
  planOnly(context: PlanContext): Promise<PlanResult>;
  orvikSummaryLine(result: PlanResult): string;
}

export const CodePlannerContext = createContext<CodePlanner>(deckCodePlanner);

export function useCodePlanner(): CodePlanner {
  return useContext(CodePlannerContext);
}
