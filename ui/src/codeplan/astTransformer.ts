import { parse } from "@babel/parser";
import { isScriptPath, parserOptionsFor } from "../lib/parseSource";
import type { AstOperation } from "./planFormat";

// A syntax-tree step changes one file at one place. The parser finds the
// place; the new code is spliced into the text at the parser's offsets
// (UTF-16 indices, the unit string slicing uses), so everything else stays
// byte for byte as the user wrote it. The text is never regenerated from the
// tree, and every result is parsed again before it is answered.

export interface AstNode {
  type: string;
  start: number;
  end: number;
  [key: string]: unknown;
}

export interface AstMutationInput {
  source: string;
  operation: AstOperation | string;
  /** Not needed for ADD_IMPORT and APPEND_PROPERTY. */
  targetNode?: string;
  codePayload: string;
  filePath: string;
}

export interface AstMutationResult {
  content: string;
  applied: boolean;
}

const SKIPPED_KEYS = new Set(["loc", "tokens", "comments", "errors"]);

function isNode(value: unknown): value is AstNode {
  return typeof value === "object" && value !== null && typeof (value as { type?: unknown }).type === "string";
}

/**
 * Every node under `root` (itself included) that passes `test`, depth first,
 * each node before its children. The walk keeps its own stack: generated
 * bundles nest deeper than the call stack allows.
 */
export function findAstNodes(root: unknown, test: (node: AstNode) => boolean): AstNode[] {
  const found: AstNode[] = [];
  const stack: unknown[] = [root];
  while (stack.length > 0) {
    const value = stack.pop();
    if (typeof value !== "object" || value === null) continue;
    if (Array.isArray(value)) {
      for (let i = value.length - 1; i >= 0; i--) stack.push(value[i]);
      continue;
    }
    if (isNode(value) && test(value)) found.push(value);
    const keys = Object.keys(value);
    for (let i = keys.length - 1; i >= 0; i--) {
      const key = keys[i];
      if (SKIPPED_KEYS.has(key)) continue;
      const child = (value as Record<string, unknown>)[key];
      if (typeof child === "object" && child !== null) stack.push(child);
    }
  }
  return found;
}

function isIdentifierNamed(value: unknown, name: string): boolean {
  return isNode(value) && value.type === "Identifier" && value.name === name;
}

/** A node declares `name` when its `id` or its `key` is that identifier. */
export function nodeHasName(node: AstNode, name: string): boolean {
  return isIdentifierNamed(node.id, name) || isIdentifierNamed(node.key, name);
}

const FUNCTION_TARGETS = new Set([
  "FunctionDeclaration",
  "FunctionExpression",
  "ObjectMethod",
  "ClassMethod",
  "VariableDeclarator",
]);
const DECLARATION_TARGETS = new Set(["FunctionDeclaration", "ClassDeclaration", "VariableDeclarator"]);

const DOTTED_NAME = /^[A-Za-z_$][A-Za-z0-9_$]*(?:\.[A-Za-z_$][A-Za-z0-9_$]*)*$/;
const FORBIDDEN_KEYS = new Set(["__proto__", "constructor", "prototype"]);

type Program = { body: AstNode[]; directives: AstNode[]; interpreter: AstNode | null };

function programOf(file: unknown): Program {
  return (file as { program: Program }).program;
}

function splice(text: string, start: number, end: number, insert: string): string {
  return text.slice(0, start) + insert + text.slice(end);
}

/** The one function named `name`, with a block body; null when there is none or more than one. */
function uniqueFunctionBody(file: unknown, name: string): AstNode | null {
  const matches = findAstNodes(file, (n) => FUNCTION_TARGETS.has(n.type) && nodeHasName(n, name));
  if (matches.length !== 1) return null;
  let fn: unknown = matches[0];
  if (matches[0].type === "VariableDeclarator") fn = matches[0].init;
  if (!isNode(fn)) return null;
  if (!["FunctionExpression", "ArrowFunctionExpression", "FunctionDeclaration", "ObjectMethod", "ClassMethod"].includes(fn.type)) {
    return null;
  }
  const body = fn.body;
  return isNode(body) && body.type === "BlockStatement" ? body : null;
}

function addImport(source: string, file: unknown, code: string, options: ReturnType<typeof parserOptionsFor>): string | null {
  const alone = programOf(parse(code, options));
  if (alone.directives.length > 0 || alone.body.length === 0) return null;
  if (!alone.body.every((n) => n.type === "ImportDeclaration")) return null;
  if (source.includes(code)) return null;
  const program = programOf(file);
  const imports = program.body.filter((n) => n.type === "ImportDeclaration");
  let at: number;
  if (imports.length > 0) at = imports[imports.length - 1].end;
  else if (program.interpreter) at = program.interpreter.end;
  else if (program.directives.length > 0) at = program.directives[program.directives.length - 1].end;
  // A byte-order mark stays the file's first character.
  else at = source.startsWith("\uFEFF") ? 1 : 0;
  return splice(source, at, at, `\n${code}\n`);
}

function replaceBody(source: string, file: unknown, name: string, code: string): string | null {
  const body = uniqueFunctionBody(file, name);
  if (!body) return null;
  return splice(source, body.start + 1, body.end - 1, `\n${code}\n`);
}

function injectWrapper(source: string, file: unknown, name: string, code: string): string | null {
  if (!DOTTED_NAME.test(code)) return null;
  const body = uniqueFunctionBody(file, name);
  if (!body) return null;
  const returns = findAstNodes(body, (n) => n.type === "ReturnStatement" && isNode(n.argument));
  if (returns.length !== 1) return null;
  const value = returns[0].argument as AstNode;
  let expression = source.slice(value.start, value.end);
  // `return (a, b)` returns b; as call arguments the comma would pass two values.
  if (value.type === "SequenceExpression") expression = `(${expression})`;
  return splice(source, value.start, value.end, `${code}(${expression})`);
}

function insertBefore(source: string, file: unknown, name: string, code: string): string | null {
  const matches = findAstNodes(file, (n) => DECLARATION_TARGETS.has(n.type) && nodeHasName(n, name));
  if (matches.length !== 1 || matches[0].type === "VariableDeclarator") return null;
  const declaration = matches[0];
  // Code put between `export` (or `export default`) and the declaration would
  // itself become what the module exports; it goes in front of the keyword.
  const exported = findAstNodes(
    file,
    (n) => (n.type === "ExportNamedDeclaration" || n.type === "ExportDefaultDeclaration") && n.declaration === declaration,
  );
  const at = exported.length > 0 ? exported[0].start : declaration.start;
  return splice(source, at, at, `${code}\n`);
}

function appendProperty(source: string, code: string): string | null {
  const eq = code.indexOf("=");
  if (eq < 1) return null;
  const key = code.slice(0, eq).trim();
  if (FORBIDDEN_KEYS.has(key)) return null;
  const object: unknown = JSON.parse(source);
  if (typeof object !== "object" || object === null || Array.isArray(object)) return null;
  const value: unknown = JSON.parse(code.slice(eq + 1));
  (object as Record<string, unknown>)[key] = value;
  return `${JSON.stringify(object, null, 2)}\n`;
}

function mutate(input: AstMutationInput): string | null {
  const code = input.codePayload.trim();
  if (code === "") return null;
  const target = input.targetNode ?? "";
  const name = target.startsWith("function:") ? target.slice("function:".length) : target;
  const { source, operation, filePath } = input;
  if (operation === "APPEND_PROPERTY" && filePath.toLowerCase().endsWith(".json")) {
    const next = appendProperty(source, code);
    if (next === null) return null;
    JSON.parse(next);
    return next;
  }
  if (!isScriptPath(filePath)) return null;
  const options = parserOptionsFor(filePath);
  const file = parse(source, options);
  let next: string | null;
  switch (operation) {
    case "ADD_IMPORT":
      next = addImport(source, file, code, options);
      break;
    case "REPLACE_BODY":
      next = replaceBody(source, file, name, code);
      break;
    case "INJECT_WRAPPER":
      next = injectWrapper(source, file, name, code);
      break;
    case "INSERT_BEFORE":
      next = insertBefore(source, file, name, code);
      break;
    default:
      return null;
  }
  if (next === null) return null;
  parse(next, options);
  return next;
}

/**
 * Applies one syntax-tree operation to a file's text. Never throws: anything
 * that does not fit, or would leave the file unparsable, answers the source
 * unchanged with `applied` false.
 */
export function applyAstMutation(input: AstMutationInput): AstMutationResult {
  const source = typeof input?.source === "string" ? input.source : "";
  try {
    if (
      typeof input.source !== "string" ||
      typeof input.codePayload !== "string" ||
      typeof input.filePath !== "string" ||
      (input.targetNode !== undefined && typeof input.targetNode !== "string")
    ) {
      return { content: source, applied: false };
    }
    const next = mutate(input);
    if (next === null || next === source) return { content: source, applied: false };
    return { content: next, applied: true };
  } catch {
    return { content: source, applied: false };
  }
}
