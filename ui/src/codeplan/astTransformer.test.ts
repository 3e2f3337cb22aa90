// @vitest-environment node
import { describe, expect, it } from "vitest";
import { parse } from "@babel/parser";
import { applyAstMutation, findAstNodes, type AstMutationInput } from "./astTransformer";
import { parserOptionsFor } from "../lib/parseSource";

type Case = {
  name: string;
  input: Partial<AstMutationInput> & { source: string };
  /** The expected text, or null when nothing may be applied. */
  expected: string | null;
};

const run = (input: Case["input"]) =>
  applyAstMutation({ operation: "REPLACE_BODY", targetNode: "", codePayload: "", filePath: "src/a.js", ...input });

const pkg = '{\n  "name": "app",\n  "scripts": {\n    "dev": "vite"\n  },\n  "version": "1.0.0"\n}\n';

const cases: Case[] = [
  // ADD_IMPORT
  {
    name: "an import after the last import",
    input: { operation: "ADD_IMPORT", codePayload: "  import c from 'c';  ", source: "import a from 'a';\nimport b from 'b';\nrun();\n" },
    expected: "import a from 'a';\nimport b from 'b';\nimport c from 'c';\n\nrun();\n",
  },
  {
    name: "an import whose exact text is present",
    input: { operation: "ADD_IMPORT", codePayload: "import a from 'a';", source: "import a from 'a';\nrun();\n" },
    expected: null,
  },
  {
    name: "an import of the same module written differently",
    input: { operation: "ADD_IMPORT", codePayload: 'import { b } from "a";', source: "import a from 'a';\nrun();\n" },
    expected: "import a from 'a';\nimport { b } from \"a\";\n\nrun();\n",
  },
  {
    name: "an import after the interpreter line",
    input: { operation: "ADD_IMPORT", codePayload: "import fs from 'fs';", source: "#!/usr/bin/env node\nrun();\n" },
    expected: "#!/usr/bin/env node\nimport fs from 'fs';\n\nrun();\n",
  },
  {
    name: "an import after the directive prologue",
    input: { operation: "ADD_IMPORT", codePayload: "import fs from 'fs';", source: "'use strict';\n'use client';\nrun();\n" },
    expected: "'use strict';\n'use client';\nimport fs from 'fs';\n\nrun();\n",
  },
  {
    name: "an import into a file with nothing before its code",
    input: { operation: "ADD_IMPORT", codePayload: "import fs from 'fs';", source: "run();\n" },
    expected: "\nimport fs from 'fs';\nrun();\n",
  },
  {
    name: "an import after a byte-order mark, never before it",
    input: { operation: "ADD_IMPORT", codePayload: "import fs from 'fs';", source: "\uFEFFrun();\n" },
    expected: "\uFEFF\nimport fs from 'fs';\nrun();\n",
  },
  {
    name: "an import that is not only imports",
    input: { operation: "ADD_IMPORT", codePayload: "import a from 'a'; run();", source: "x();\n" },
    expected: null,
  },
  {
    name: "an import that is a directive",
    input: { operation: "ADD_IMPORT", codePayload: "'use strict'", source: "x();\n" },
    expected: null,
  },
  {
    name: "an import into a file that does not parse",
    input: { operation: "ADD_IMPORT", codePayload: "import a from 'a';", source: "function (\n" },
    expected: null,
  },
  {
    name: "an import after emoji and CJK text, at the right UTF-16 offset",
    input: { operation: "ADD_IMPORT", codePayload: "import b from 'b';", source: "import a from '😀漢字';\nconst s = '🎉';\n" },
    expected: "import a from '😀漢字';\nimport b from 'b';\n\nconst s = '🎉';\n",
  },
  {
    name: "an import into a .mts file",
    input: { operation: "ADD_IMPORT", filePath: "lib/x.mts", codePayload: "import type { B } from './b';", source: "import type { A } from './a';\nexport const f = (a: A): A => a;\n" },
    expected: "import type { A } from './a';\nimport type { B } from './b';\n\nexport const f = (a: A): A => a;\n",
  },
  // REPLACE_BODY
  {
    name: "a function body replaced, the rest kept",
    input: { targetNode: "main", codePayload: "return 2;", source: "// head\nfunction main(a) { return 1; }\nmain();\n" },
    expected: "// head\nfunction main(a) {\nreturn 2;\n}\nmain();\n",
  },
  {
    name: "a leading function: in the target is ignored",
    input: { targetNode: "function:main", codePayload: "return 2;", source: "function main() {}\n" },
    expected: "function main() {\nreturn 2;\n}\n",
  },
  {
    name: "a class method body",
    input: { targetNode: "render", codePayload: "return null;", source: "class A {\n  render() {\n    return 1;\n  }\n}\n" },
    expected: "class A {\n  render() {\nreturn null;\n}\n}\n",
  },
  {
    name: "an object method body",
    input: { targetNode: "get", codePayload: "return 0;", source: "const api = { get() { return 1; } };\n" },
    expected: "const api = { get() {\nreturn 0;\n} };\n",
  },
  {
    name: "an arrow function in a variable",
    input: { targetNode: "load", codePayload: "return [];", source: "const load = async () => { return fetchAll(); };\n" },
    expected: "const load = async () => {\nreturn [];\n};\n",
  },
  {
    name: "a name declared twice, as a method and a function",
    input: { targetNode: "save", codePayload: "return 0;", source: "class S { save() {} }\nfunction save() {}\n" },
    expected: null,
  },
  {
    name: "an arrow function with an expression body",
    input: { targetNode: "twice", codePayload: "return 0;", source: "const twice = (x) => x * 2;\n" },
    expected: null,
  },
  {
    name: "a variable that holds no function",
    input: { targetNode: "count", codePayload: "return 0;", source: "const count = 3;\n" },
    expected: null,
  },
  {
    name: "a body that would leave the file unparsable",
    input: { targetNode: "main", codePayload: "if (x) {", source: "function main() { return 1; }\n" },
    expected: null,
  },
  {
    name: "a blank code",
    input: { targetNode: "main", codePayload: "  \n ", source: "function main() { return 1; }\n" },
    expected: null,
  },
  {
    name: "a body that leaves the text unchanged",
    input: { targetNode: "main", codePayload: "return 1;", source: "function main() {\nreturn 1;\n}\n" },
    expected: null,
  },
  {
    name: "a CRLF file keeps its line ends outside the body",
    input: { targetNode: "main", codePayload: "return 2;", source: "import a from 'a';\r\nfunction main() {\r\n  return 1;\r\n}\r\nmain();\r\n" },
    expected: "import a from 'a';\r\nfunction main() {\nreturn 2;\n}\r\nmain();\r\n",
  },
  {
    name: "a file with a byte-order mark",
    input: { targetNode: "main", codePayload: "return 2;", source: "\uFEFFfunction main() { return 1; }\n" },
    expected: "\uFEFFfunction main() {\nreturn 2;\n}\n",
  },
  {
    name: "emoji and CJK before the function",
    input: { targetNode: "main", codePayload: "return '🚀';", source: "const a = '😀😀漢字';\nfunction main() { return 1; }\nconst b = '字';\n" },
    expected: "const a = '😀😀漢字';\nfunction main() {\nreturn '🚀';\n}\nconst b = '字';\n",
  },
  {
    name: "generics in a .ts file are TypeScript, not JSX",
    input: { filePath: "src/id.ts", targetNode: "wrap", codePayload: "return <T>(x: T) => x;", source: "const id = <T>(x: T) => x;\nfunction wrap(): unknown { return id; }\n" },
    expected: "const id = <T>(x: T) => x;\nfunction wrap(): unknown {\nreturn <T>(x: T) => x;\n}\n",
  },
  {
    name: "JSX in a .tsx file",
    input: { filePath: "src/App.tsx", targetNode: "App", codePayload: "return <main>{props.title}</main>;", source: "export function App(props: { title: string }) {\n  return <div />;\n}\n" },
    expected: "export function App(props: { title: string }) {\nreturn <main>{props.title}</main>;\n}\n",
  },
  {
    name: "JSX in a .js file does not parse",
    input: { filePath: "src/App.js", targetNode: "App", codePayload: "return null;", source: "function App() { return <div />; }\n" },
    expected: null,
  },
  {
    name: "a file that is not a script",
    input: { filePath: "index.html", targetNode: "main", codePayload: "return 2;", source: "function main() { return 1; }\n" },
    expected: null,
  },
  // INJECT_WRAPPER
  {
    name: "a wrapper around the one returned value",
    input: { operation: "INJECT_WRAPPER", targetNode: "route", codePayload: "withAuth", source: "function route() {\n  const handler = make();\n  return handler;\n}\n" },
    expected: "function route() {\n  const handler = make();\n  return withAuth(handler);\n}\n",
  },
  {
    name: "a dotted wrapper, a bare return elsewhere not counted",
    input: { operation: "INJECT_WRAPPER", targetNode: "route", codePayload: "auth.guard", source: "function route(x) { if (!x) return; return make(x); }\n" },
    expected: "function route(x) { if (!x) return; return auth.guard(make(x)); }\n",
  },
  {
    name: "a wrapper around a comma expression keeps it one value",
    input: { operation: "INJECT_WRAPPER", targetNode: "route", codePayload: "wrap", source: "function route() { return (log(), handler); }\n" },
    expected: "function route() { return (wrap((log(), handler))); }\n",
  },
  {
    name: "two return statements",
    input: { operation: "INJECT_WRAPPER", targetNode: "route", codePayload: "withAuth", source: "function route(x) { if (x) return a; return b; }\n" },
    expected: null,
  },
  {
    name: "a return in a nested callback and one outside",
    input: { operation: "INJECT_WRAPPER", targetNode: "route", codePayload: "withAuth", source: "function route(xs) { xs.map((x) => { return x; }); return xs; }\n" },
    expected: null,
  },
  {
    name: "a wrapper that is not a dotted name",
    input: { operation: "INJECT_WRAPPER", targetNode: "route", codePayload: "withAuth(x)", source: "function route() { return handler; }\n" },
    expected: null,
  },
  {
    name: "a wrapper name that starts with a digit",
    input: { operation: "INJECT_WRAPPER", targetNode: "route", codePayload: "1wrap", source: "function route() { return handler; }\n" },
    expected: null,
  },
  // INSERT_BEFORE
  {
    name: "a declaration before a function",
    input: { operation: "INSERT_BEFORE", targetNode: "main", codePayload: "const ready = true;", source: "import a from 'a';\n\nfunction main() {}\n" },
    expected: "import a from 'a';\n\nconst ready = true;\nfunction main() {}\n",
  },
  {
    name: "a declaration before a class",
    input: { operation: "INSERT_BEFORE", targetNode: "Store", codePayload: "function helper() {}", source: "class Store {}\n" },
    expected: "function helper() {}\nclass Store {}\n",
  },
  {
    name: "before an exported function goes before export",
    input: { operation: "INSERT_BEFORE", targetNode: "main", codePayload: "function setup() {}", source: "export function main() {}\n" },
    expected: "function setup() {}\nexport function main() {}\n",
  },
  {
    name: "before an export default function goes before export",
    input: { operation: "INSERT_BEFORE", targetNode: "main", codePayload: "function setup() {}", source: "export default function main() {}\n" },
    expected: "function setup() {}\nexport default function main() {}\n",
  },
  {
    name: "before an export default class goes before export",
    input: { operation: "INSERT_BEFORE", filePath: "src/a.ts", targetNode: "Store", codePayload: "const seed = 1;", source: "export default class Store {}\n" },
    expected: "const seed = 1;\nexport default class Store {}\n",
  },
  {
    name: "before a function exported from a namespace goes before export",
    input: { operation: "INSERT_BEFORE", filePath: "src/a.ts", targetNode: "f", codePayload: "const g = 1;", source: "namespace N {\n  export function f() {}\n}\n" },
    expected: "namespace N {\n  const g = 1;\nexport function f() {}\n}\n",
  },
  {
    name: "a name only a variable declares",
    input: { operation: "INSERT_BEFORE", targetNode: "config", codePayload: "const x = 1;", source: "const config = {};\n" },
    expected: null,
  },
  {
    name: "a declaration that clashes with one already there",
    input: { operation: "INSERT_BEFORE", targetNode: "main", codePayload: "let main = 1;", source: "let a;\nclass main {}\n" },
    expected: null,
  },
  // APPEND_PROPERTY
  {
    name: "a replaced property keeps its place",
    input: { operation: "APPEND_PROPERTY", filePath: "package.json", codePayload: 'scripts={"dev":"vite","build":"vite build"}', source: pkg },
    expected: '{\n  "name": "app",\n  "scripts": {\n    "dev": "vite",\n    "build": "vite build"\n  },\n  "version": "1.0.0"\n}\n',
  },
  {
    name: "a new property goes last",
    input: { operation: "APPEND_PROPERTY", filePath: "package.json", codePayload: ' private = true ', source: '{"name":"app"}' },
    expected: '{\n  "name": "app",\n  "private": true\n}\n',
  },
  {
    name: "an unchanged value of a file with a final line feed",
    input: { operation: "APPEND_PROPERTY", filePath: "package.json", codePayload: 'version="1.0.0"', source: pkg },
    expected: null,
  },
  ...["__proto__", "constructor", "prototype", " __proto__ "].map((key) => ({
    name: `the key ${JSON.stringify(key)}`,
    input: { operation: "APPEND_PROPERTY", filePath: "package.json", codePayload: `${key}={"polluted":true}`, source: pkg },
    expected: null,
  })),
  {
    name: "a code without a key",
    input: { operation: "APPEND_PROPERTY", filePath: "package.json", codePayload: "=1", source: pkg },
    expected: null,
  },
  {
    name: "a value that is not JSON",
    input: { operation: "APPEND_PROPERTY", filePath: "package.json", codePayload: "name=app", source: pkg },
    expected: null,
  },
  {
    name: "a JSON array file",
    input: { operation: "APPEND_PROPERTY", filePath: "list.json", codePayload: "a=1", source: "[1]\n" },
    expected: null,
  },
  {
    name: "a property on a script file",
    input: { operation: "APPEND_PROPERTY", filePath: "src/a.js", codePayload: "a=1", source: "const a = {};\n" },
    expected: null,
  },
  {
    name: "an unknown operation",
    input: { operation: "RENAME", targetNode: "main", codePayload: "x", source: "function main() {}\n" },
    expected: null,
  },
];

describe("applyAstMutation", () => {
  it.each(cases)("$name", ({ input, expected }) => {
    const result = run(input);
    if (expected === null) {
      expect(result).toEqual({ content: input.source, applied: false });
    } else {
      expect(result).toEqual({ content: expected, applied: true });
    }
  });

  it("never throws on input of the wrong shape", () => {
    const odd = [null, undefined, {}, { source: 3 }, { source: "x", operation: "REPLACE_BODY", codePayload: null, filePath: "a.js" }];
    for (const input of odd) {
      expect(() => applyAstMutation(input as unknown as AstMutationInput)).not.toThrow();
      expect(applyAstMutation(input as unknown as AstMutationInput).applied).toBe(false);
    }
  });
});

describe("findAstNodes", () => {
  it("visits depth first, a node before its children, and skips the location data", () => {
    const file = parse("function a() { function b() {} }\nfunction c() {}\n", parserOptionsFor("x.js"));
    const order = findAstNodes(file, (n) => n.type === "FunctionDeclaration").map((n) => (n.id as { name: string }).name);
    expect(order).toEqual(["a", "b", "c"]);
    // Positions have no `type`, but a walk into `loc` would still meet the
    // comment nodes kept under `comments` twice; neither list may be walked.
    const commented = parse("// note\nrun();\n", { ...parserOptionsFor("x.js"), tokens: true });
    expect(findAstNodes(commented, (n) => n.type === "CommentLine")).toHaveLength(1);
    expect(findAstNodes(commented, (n) => n.type === "Identifier").map((n) => n.start)).toEqual([8]);
  });
});
