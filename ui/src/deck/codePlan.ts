import { createContext, useContext } from "react";

// The comfort prompt's road to the code-plan engine. The engine fills this
// module; until it does, no brief is classified for planning and every brief
// goes to the agent as written.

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

export const noCodePlanner: CodePlanner = {
  isOrvikPrompt: () => false,
  planOnly: () => Promise.reject(new Error("The code-plan engine is not part of this build.")),
  orvikSummaryLine: () => "",
};

export const CodePlannerContext = createContext<CodePlanner>(noCodePlanner);

export function useCodePlanner(): CodePlanner {
  return useContext(CodePlannerContext);
}
