// What the rest of the front end uses of the code-plan engine. The agent
// prompt reads the plan line from here.
export { orvikSummaryLine, ORVIK_SUMMARY_PREFIX, parseExecutionPayload, formatExecutionPayload, isSafePlanPath } from "./planFormat";
export type { OrvikExecutionPayload, OrvikInstruction } from "./planFormat";
export { applyAstMutation } from "./astTransformer";
