// Names the file-local helpers that two files of one batch group both define.
//
// The trees compile a module's files (and a test binary's) in batches, one translation unit each,
// so a helper that is private to its file (in an unnamed namespace, `static`, or a namespace-scope
// constant) shares its scope with the helpers of every other member of the batch. Two alike fail
// the build, two that overload each other change which one is called, and which files share a
// batch moves whenever a file is added. This check looks at the whole group, not the batch, so a
// clash is named the day the second file appears, with both files and the name.
//
// usage: node check.mjs <group name> <file>...   (exit 1 and a message per clash)

import fs from 'node:fs';
import path from 'node:path';

// Comments, literals and preprocessor lines carry no declarations: blank them out, keeping string
// literals as one token so that `extern "C"` still reads as a linkage block.
export function tokens(source) {
  const out = [];
  let i = 0;
  const n = source.length;
  let lineStart = true;
  while (i < n) {
    const c = source[i];
    if (c === '\n') { lineStart = true; i++; continue; }
    if (c === ' ' || c === '\t' || c === '\r' || c === '\f' || c === '\v') { i++; continue; }
    if (lineStart && c === '#') {
      // A directive runs to the end of its line, with backslash continuations.
      while (i < n && source[i] !== '\n') {
        if (source[i] === '\\' && source[i + 1] === '\n') i += 2;
        else if (source[i] === '/' && source[i + 1] === '*') {
          const end = source.indexOf('*/', i + 2);
          i = end < 0 ? n : end + 2;
        } else i++;
      }
      continue;
    }
    lineStart = false;
    if (c === '/' && source[i + 1] === '/') {
      while (i < n && source[i] !== '\n') i++;
      continue;
    }
    if (c === '/' && source[i + 1] === '*') {
      const end = source.indexOf('*/', i + 2);
      i = end < 0 ? n : end + 2;
      continue;
    }
    const raw = /^(?:u8|u|U|L)?R"([^()\\\s]{0,16})\(/.exec(source.slice(i, i + 24));
    if (raw) {
      const close = `)${raw[1]}"`;
      const end = source.indexOf(close, i + raw[0].length);
      i = end < 0 ? n : end + close.length;
      out.push({ t: 'str' });
      continue;
    }
    const prefixed = /^(?:u8|u|U|L)?["']/.exec(source.slice(i, i + 3));
    if (prefixed) {
      const quote = prefixed[0][prefixed[0].length - 1];
      i += prefixed[0].length;
      while (i < n && source[i] !== quote && source[i] !== '\n') i += source[i] === '\\' ? 2 : 1;
      i++;
      out.push({ t: quote === '"' ? 'str' : 'chr' });
      continue;
    }
    if (/[A-Za-z_]/.test(c)) {
      let j = i + 1;
      while (j < n && /[A-Za-z0-9_]/.test(source[j])) j++;
      out.push({ t: 'id', v: source.slice(i, j) });
      i = j;
      continue;
    }
    if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(source[i + 1] || ''))) {
      // Digit separators (1'000) belong to the number, not to a character literal.
      let j = i + 1;
      while (j < n && (/[A-Za-z0-9_.]/.test(source[j]) || (source[j] === "'" && /[0-9A-Fa-f]/.test(source[j + 1] || '')))) j++;
      out.push({ t: 'num' });
      i = j;
      continue;
    }
    if (c === ':' && source[i + 1] === ':') { out.push({ t: 'p', v: '::' }); i += 2; continue; }
    out.push({ t: 'p', v: c });
    i++;
  }
  return out;
}

const specifiers = new Set(['static', 'inline', 'constexpr', 'consteval', 'constinit', 'const', 'extern', 'thread_local',
  'volatile', 'mutable', 'friend', 'virtual', 'explicit', 'typename', 'unsigned', 'signed']);

// Skips a balanced group starting at tokens[i] (an opening bracket); returns the index after it.
function skipGroup(tok, i) {
  const open = tok[i].v;
  const close = { '{': '}', '(': ')', '[': ']', '<': '>' }[open];
  let depth = 0;
  for (; i < tok.length; i++) {
    const v = tok[i].t === 'p' ? tok[i].v : null;
    if (open === '<' && (v === '(' || v === '{' || v === '[')) { i = skipGroup(tok, i) - 1; continue; }
    if (v === open) depth++;
    else if (v === close && --depth === 0) return i + 1;
  }
  return tok.length;
}

// What one statement at namespace scope declares with internal linkage (or, for a class, a
// definition that cannot appear twice in one translation unit): [{ name, kind, detail }].
function declared(stmt, inUnnamed) {
  let s = stmt;
  // template <...> heads, attributes and alignment say nothing of the name.
  const cleaned = [];
  for (let i = 0; i < s.length; i++) {
    const tk = s[i];
    if (tk.t === 'id' && tk.v === 'template' && s[i + 1]?.v === '<') { i = skipGroup(s, i + 1) - 1; continue; }
    if (tk.v === '[' && s[i + 1]?.v === '[') { i = skipGroup(s, i) - 1; continue; }
    cleaned.push(tk);
  }
  s = cleaned;
  if (s.length === 0) return [];
  const first = s[0].v;
  if (first === 'using') {
    if (s[1]?.v === 'namespace') return [];
    const eq = s.findIndex((tk) => tk.v === '=');
    if (eq < 0 || !inUnnamed) return [];
    return [{ name: s[1].v, kind: 'alias', detail: s.slice(eq + 1).map((tk) => tk.v ?? tk.t).join(' ') }];
  }
  if (first === 'namespace') {  // namespace fs = std::filesystem;
    if (s[2]?.v !== '=') return [];
    return [{ name: s[1].v, kind: 'alias', detail: s.slice(3).map((tk) => tk.v ?? tk.t).join(' ') }];
  }
  if (first === 'static_assert' || first === 'extern' && s[1]?.t === 'str') return [];
  const words = new Set(s.filter((tk) => tk.t === 'id').map((tk) => tk.v));
  const classKey = s.findIndex((tk) => tk.t === 'id' && ['struct', 'class', 'union', 'enum'].includes(tk.v));
  if (classKey >= 0 && classKey <= 1 && s.at(-1)?.v === '{') {
    let k = classKey + 1;
    if (s[k]?.v === 'class' || s[k]?.v === 'struct') k++;
    const name = s[k]?.t === 'id' ? s[k].v : null;
    if (!name || name === 'final') return [];
    return [{ name, kind: 'type', detail: '' }];
  }
  if (classKey === 0) return [];  // a forward declaration
  const internal = inUnnamed || words.has('static');
  // The first top-level parenthesis after a name makes it a function (or a variable initialised
  // with parentheses, which is rare at this scope and named alike).
  let depth = 0;
  let paren = -1;
  let eq = -1;
  for (let i = 0; i < s.length; i++) {
    const v = s[i].t === 'p' ? s[i].v : null;
    if (v === '<' && s[i - 1]?.t === 'id' && depth === 0) { i = skipGroup(s, i) - 1; continue; }
    if (v === '(' || v === '[') { if (depth === 0 && v === '(' && paren < 0 && eq < 0) paren = i; depth++; continue; }
    if (v === ')' || v === ']') { depth--; continue; }
    if (v === '=' && depth === 0 && eq < 0) eq = i;
  }
  if (paren > 0 && (eq < 0 || paren < eq)) {
    let k = paren - 1;
    let name = s[k]?.t === 'id' ? s[k].v : null;
    if (s[k]?.t === 'p' && s.slice(0, paren).some((tk) => tk.v === 'operator')) {
      const at = s.findIndex((tk) => tk.v === 'operator');
      name = 'operator' + s.slice(at + 1, paren).map((tk) => tk.v).join('');
      k = at;
    }
    if (!name || s[k - 1]?.v === '::') return [];  // a member defined out of its class
    // Capitals name a macro's use (TEST, TEST_F), not a function.
    if (specifiers.has(name) || /^[A-Z][A-Z0-9_]*$/.test(name)) return [];
    return internal ? [{ name, kind: 'function', detail: '' }] : [];
  }
  // A variable: constants at namespace scope have internal linkage unless extern or inline.
  const constant = (words.has('const') || words.has('constexpr')) && !words.has('extern') && !words.has('inline');
  if (!internal && !constant) return [];
  const end = eq >= 0 ? eq : s.findIndex((tk, i) => i > 0 && (tk.v === '{' || tk.v === '[' || tk.v === ';'));
  let k = (end < 0 ? s.length : end) - 1;
  while (k >= 0 && s[k].t === 'p' && s[k].v === ']') k = s.findLastIndex((tk, i) => i < k && tk.v === '[') - 1;
  const name = s[k]?.t === 'id' ? s[k].v : null;
  if (!name || specifiers.has(name) || s[k - 1]?.v === '::') return [];
  return [{ name, kind: 'variable', detail: '' }];
}

// Every file-local name of one source file, with the line-free kind it was found as.
export function localNames(source) {
  const tok = tokens(source);
  const names = new Map();
  // The namespace-like levels we are inside: named, unnamed, or an extern "C" block. Unnamed
  // namespaces at one named path are one scope in a batch, so a name's key is that path and it.
  const stack = [];
  let stmt = [];
  const inUnnamed = () => stack.some((level) => level.kind === 'unnamed');
  const scope = () => stack.filter((level) => level.kind === 'named').map((level) => level.name).join('::');
  const record = (s) => {
    for (const d of declared(s, inUnnamed())) {
      const key = scope() ? `${scope()}::${d.name}` : d.name;
      if (!names.has(key)) names.set(key, { ...d, name: key });
    }
  };
  for (let i = 0; i < tok.length; i++) {
    const tk = tok[i];
    if (tk.t === 'p' && tk.v === '}') {
      stack.pop();
      stmt = [];
      continue;
    }
    if (tk.t === 'p' && tk.v === ';') {
      record(stmt);
      stmt = [];
      continue;
    }
    if (tk.t === 'p' && tk.v === '{') {
      const head = stmt;
      const ns = head.findIndex((t) => t.v === 'namespace');
      if (ns >= 0 && ns <= 1 && head.slice(0, ns).every((t) => t.v === 'inline') && !head.some((t) => t.v === '=')) {
        const name = head.slice(ns + 1).filter((t) => t.t === 'id' && t.v !== 'inline').map((t) => t.v).join('::');
        stack.push(name ? { kind: 'named', name } : { kind: 'unnamed', name: '' });
        stmt = [];
        continue;
      }
      if (head.length === 2 && head[0].v === 'extern' && head[1].t === 'str') {
        stack.push({ kind: 'linkage', name: '' });
        stmt = [];
        continue;
      }
      // A body or an initialiser: what it holds is not at namespace scope.
      record([...head, tk]);
      const after = skipGroup(tok, i);
      const isFunction = head.some((t) => t.v === '(') && !head.some((t) => t.v === '=');
      const isType = head.some((t) => t.t === 'id' && ['struct', 'class', 'union', 'enum'].includes(t.v));
      i = after - 1;
      // A function's body ends its statement; a class or an initialiser runs on to its `;`, and
      // what follows it (a declarator) is already recorded.
      stmt = isFunction && !isType ? [] : [{ t: 'p', v: '...' }];
      continue;
    }
    stmt.push(tk);
  }
  return names;
}

export function clashes(files) {
  const seen = new Map();  // name -> [{ file, d }]
  for (const file of files) {
    for (const d of localNames(fs.readFileSync(file, 'utf8')).values()) {
      if (!seen.has(d.name)) seen.set(d.name, []);
      seen.get(d.name).push({ file, d });
    }
  }
  const found = [];
  for (const [name, where] of seen) {
    if (where.length < 2) continue;
    // The same alias twice is legal and common (`using json = nlohmann::json;`).
    if (where.every((w) => w.d.kind === 'alias' && w.d.detail === where[0].d.detail)) continue;
    found.push({ name, files: where.map((w) => w.file) });
  }
  return found;
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [group, ...files] = process.argv.slice(2);
  const found = clashes(files);
  for (const c of found) {
    const shown = c.files.map((f) => path.relative(process.cwd(), f) || f).join(' and ');
    console.error(`${group}: \`${c.name}\` is defined file-locally in ${shown}; files of one group are compiled together, so give one of them another name`);
  }
  process.exit(found.length ? 1 : 0);
}
