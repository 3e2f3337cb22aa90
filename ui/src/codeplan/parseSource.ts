import { parse, type ParserPlugin } from "@babel/parser";

export type SourceAst = ReturnType<typeof parse>;

/**
 * Parses a JavaScript or TypeScript source as a module. The plugins follow
 * the file name so that `.ts` files are not parsed as JSX and `.tsx` ones are.
 */
export function parseSource(code: string, fileName: string): SourceAst {
  const lower = fileName.toLowerCase();
  const plugins: ParserPlugin[] = [];
  if (/\.(ts|mts|cts)$/.test(lower)) plugins.push("typescript");
  else if (lower.endsWith(".tsx")) plugins.push("typescript", "jsx");
  else plugins.push("jsx");
  return parse(code, { sourceType: "module", errorRecovery: false, plugins });
}
