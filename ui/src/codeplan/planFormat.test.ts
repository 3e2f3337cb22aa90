// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  formatExecutionPayload,
  isSafePlanPath,
  orvikSummaryLine,
  parseExecutionPayload,
  type OrvikExecutionPayload,
} from "./planFormat";

type Json = Record<string, unknown>;

const stabilize = (sequence: unknown): Json => ({
  sequence,
  engine: "STABILIZATION",
  command: "RUN_STABILIZATION_CHECK",
  payload: {},
});

const ast = (payload: Json): Json => ({
  sequence: 1,
  engine: "AST_TRANSFORMER",
  command: "EXECUTE_AST_MUTATION",
  payload: { file_path: "src/app.ts", operation: "REPLACE_BODY", target_node: "main", code_payload: "run();", ...payload },
});

const template = (payload: Json): Json => ({
  sequence: 1,
  engine: "CLI_TEMPLATE",
  command: "EXECUTE_TEMPLATE_INJECTION",
  payload: { template_id: "hello-world-minimal", ...payload },
});

function plan(instructions: unknown[], extra: Json = {}): Json {
  return { workspace_type: "BROWNFIELD", analysis: { target_files: [] }, instructions, ...extra };
}

const text = (value: unknown) => JSON.stringify(value);
const withFiles = (files: unknown[]) => text({ ...plan([stabilize(1)]), analysis: { target_files: files } });
const steps = (n: number) => Array.from({ length: n }, (_, i) => stabilize(i + 1));

describe("parseExecutionPayload", () => {
  const cases: [string, string, boolean][] = [
    ["a bare plan", text(plan([stabilize(1)])), true],
    ["a plan in a json fence", "```json\n" + text(plan([stabilize(1)])) + "\n```", true],
    ["a fence in upper case with blanks around", "  ```JSON  \n" + text(plan([stabilize(1)])) + "```  \n", true],
    ["prose before the plan", "Here is the plan:\n" + text(plan([stabilize(1)])), false],
    ["a fence of another language", "```ts\n" + text(plan([stabilize(1)])) + "\n```", false],
    ["not JSON", "{workspace_type: GREENFIELD}", false],
    ["an array", text([plan([stabilize(1)])]), false],
    ["an unknown workspace type", text(plan([stabilize(1)], { workspace_type: "greenfield" })), false],
    ["no analysis", text({ workspace_type: "GREENFIELD", instructions: [stabilize(1)] }), false],
    ["target_files not an array", text(plan([stabilize(1)], { analysis: { target_files: "src/a.ts" } })), false],
    ["50 instructions", text(plan(steps(50))), true],
    ["51 instructions", text(plan(steps(51))), false],
    ["no instructions", text(plan([])), false],
    ["instructions not an array", text(plan([], { instructions: stabilize(1) })), false],
    ["an instruction that is not an object", text(plan([stabilize(1), "x"])), false],
    ["sequence 2 twice", text(plan([stabilize(2), stabilize(2)])), false],
    ["sequence 0", text(plan([stabilize(0)])), false],
    ["sequence 1.5", text(plan([stabilize(1.5)])), false],
    ["sequence as text", text(plan([stabilize("1")])), false],
    ["sequence missing", text(plan([{ ...stabilize(1), sequence: undefined }])), false],
    ["sequences 3, 1, 2", text(plan([stabilize(3), stabilize(1), stabilize(2)])), true],
    ["sequence 2^53-1", text(plan([stabilize(2 ** 53 - 1)])), true],
    ["sequence 2^53", `{"workspace_type":"GREENFIELD","analysis":{"target_files":[]},"instructions":[{"sequence":9007199254740992,"engine":"STABILIZATION","command":"RUN_STABILIZATION_CHECK","payload":{}}]}`, false],
    ["ADD_IMPORT without target_node", text(plan([ast({ operation: "ADD_IMPORT", target_node: undefined, code_payload: "import a from 'a';" })])), true],
    ["REPLACE_BODY with an empty target_node", text(plan([ast({ target_node: "" })])), false],
    ["REPLACE_BODY without target_node", text(plan([ast({ target_node: undefined })])), false],
    ["a blank code_payload", text(plan([ast({ code_payload: " \n\t " })])), false],
    ["no code_payload", text(plan([ast({ code_payload: undefined })])), false],
    ["no file_path", text(plan([ast({ file_path: undefined })])), false],
    ["an unknown operation", text(plan([ast({ operation: "RENAME" })])), false],
    ["a code_payload of 100,000 characters", text(plan([ast({ code_payload: "x".repeat(100_000) })])), true],
    ["a code_payload of 100,001 characters", text(plan([ast({ code_payload: "x".repeat(100_001) })])), false],
    ["variables with a number", text(plan([template({ variables: { TITLE: "A", COUNT: 3 } })])), false],
    ["variables as an array", text(plan([template({ variables: ["A"] })])), false],
    ["variables of text", text(plan([template({ variables: { TITLE: "A", COMPANY_NAME: "B" } })])), true],
    ["a template_id with a blank", text(plan([template({ template_id: "hello world" })])), false],
    ["a template step without template_id", text(plan([template({ template_id: undefined })])), false],
    ["a template target_dir outside the project", text(plan([template({ target_dir: "../site" })])), false],
    ["a present null", text(plan([template({ target_dir: null })])), false],
    ["a null query", text(plan([ast({ query: null })])), false],
    ["any other query", text(plan([ast({ query: { any: 1 } })])), true],
    ["an array payload", text(plan([{ ...stabilize(1), payload: [] }])), false],
    ["a null payload", text(plan([{ ...stabilize(1), payload: null }])), false],
    ["an unknown engine", text(plan([{ ...stabilize(1), engine: "SHELL" }])), false],
    ["a command of another engine", text(plan([{ ...stabilize(1), command: "EXECUTE_AST_MUTATION" }])), false],
    ["a stabilisation file_path outside the project", text(plan([{ ...stabilize(1), payload: { file_path: "/etc/x" } }])), false],
  ];
  it.each(cases)("%s", (_name, input, valid) => {
    const parsed = parseExecutionPayload(input);
    if (valid) expect(parsed).not.toBeNull();
    else expect(parsed).toBeNull();
  });

  const paths: [unknown, boolean][] = [
    ["src/app.ts", true],
    ["./index.html", true],
    ["a//b", true],
    [".", true],
    ["a".repeat(1023), true],
    ["../x", false],
    ["src/../../x", false],
    ["a\\..\\b", false],
    ["/etc/x", false],
    ["\\x", false],
    ["C:/x", false],
    ["", false],
    ["a".repeat(1024), false],
    ["a\nb", false],
    ["a\u001fb", false],
    [3, false],
  ];
  it.each(paths)("isSafePlanPath(%j) is %s, in target_files alike", (path, safe) => {
    expect(isSafePlanPath(path)).toBe(safe);
    expect(parseExecutionPayload(withFiles([path])) !== null).toBe(safe);
  });

  it("refuses a text over 256,000 characters even when it is a valid plan", () => {
    const base = text(plan([stabilize(1)]));
    const padded = (length: number) => base.slice(0, -1) + `,"pad":"${"p".repeat(length - base.length - 9)}"}`;
    expect(padded(256_000)).toHaveLength(256_000);
    expect(parseExecutionPayload(padded(256_000))).not.toBeNull();
    expect(parseExecutionPayload(padded(256_001))).toBeNull();
  });

  it("returns the plan as written, extra keys and key order kept, through the text form", () => {
    const input =
      '{"instructions":[{"payload":{"note":"keep"},"command":"RUN_STABILIZATION_CHECK","engine":"STABILIZATION","sequence":4,"x":[1]}],' +
      '"zeta":true,"analysis":{"target_files":["a.ts"],"extra":{"b":1,"a":2}},"workspace_type":"GREENFIELD"}';
    const parsed = parseExecutionPayload(input)!;
    expect(JSON.stringify(parsed)).toBe(input);
    const shown = formatExecutionPayload(parsed);
    expect(shown).toBe(JSON.stringify(JSON.parse(input), null, 2));
    expect(JSON.stringify(parseExecutionPayload(shown))).toBe(input);
  });

  it("never throws on input of any kind", () => {
    for (const input of [undefined, null, 42, {}, "", "```json", "```json\n```", "null", "[]", '{"instructions":null}']) {
      expect(parseExecutionPayload(input)).toBeNull();
    }
  });
});

describe("orvikSummaryLine", () => {
  it("puts the fields in their order, with the instruction count", () => {
    const payload = parseExecutionPayload(
      text({
        instructions: [stabilize(2), stabilize(1)],
        analysis: { target_files: ["src/a.ts"], detected_framework: "Vite" },
        workspace_type: "BROWNFIELD",
      }),
    ) as OrvikExecutionPayload;
    expect(orvikSummaryLine({ payload, executed: false })).toBe(
      '@quelmaris-orvik:{"workspace_type":"BROWNFIELD","analysis":{"target_files":["src/a.ts"],"detected_framework":"Vite"},"instruction_count":2,"executed":false}',
    );
  });
});
