import { parse, type ParserOptions, type ParserPlugin } from "@babel/parser";

export type SourceAst = ReturnType<typeof parse>;

/**
 * The parser options a file's path calls for. The code-plan transformer and
 * the views parse with the same options, so a file the transformer accepts is
 * one the views can show and the other way round: module or script as the
 * text itself says, TypeScript for .ts, .mts, .cts and their x forms, and JSX
 * only for .jsx and .tsx (a .ts file's `<T>(x: T) => x` is a generic arrow).
 */
export function parserOptionsFor(filePath: string): ParserOptions {
  const lower = filePath.toLowerCase();
  const plugins: ParserPlugin[] = [];
  if (/\.[cm]?tsx?$/.test(lower)) plugins.push("typescript");
  if (lower.endsWith(".jsx") || lower.endsWith(".tsx")) plugins.push("jsx");
  return { sourceType: "unambiguous", errorRecovery: false, plugins };
}

/** A path the syntax-tree steps may change: .js, .jsx, .ts, .tsx and their c and m forms. */
export function isScriptPath(filePath: string): boolean {
  return /\.[cm]?[jt]sx?$/.test(filePath.toLowerCase());
}

export function parseSource(code: string, fileName: string): SourceAst {
  return parse(code, parserOptionsFor(fileName));
}
