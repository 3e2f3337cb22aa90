// What the benches read of a process in /proc.
import fs from 'node:fs';

// A file's text, or '' where it cannot be read (a process that has ended).
export const read = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch { return ''; } };

// Each thread of a process by id: its name and its context switches so far (voluntary and not).
export function threadsOf(pid) {
  const out = new Map();
  let tasks = [];
  try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch {}
  for (const tid of tasks) {
    const s = read(`/proc/${pid}/task/${tid}/status`);
    const n = (f) => Number((s.match(new RegExp(`^${f}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
    out.set(tid, { name: (s.match(/^Name:\s+(.*)$/m) || [0, '?'])[1], switches: n('voluntary_ctxt_switches') + n('nonvoluntary_ctxt_switches') });
  }
  return out;
}

// A process's private pages in KiB (Private_Clean + Private_Dirty), apart by where they lie:
// anonymous memory (heaps, the script engine's) and pages of files (mostly the engine's own code
// and data, private where no other process has them mapped, and handed back first when memory
// runs short).
export function privatePages(pid) {
  const out = { anonymous: 0, file: 0 };
  let kind = null;
  for (const line of read(`/proc/${pid}/smaps`).split('\n')) {
    const mapping = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (mapping) kind = mapping[1].startsWith('/') ? 'file' : 'anonymous';
    const field = line.match(/^Private_(?:Dirty|Clean):\s+(\d+)/);
    if (field && kind) out[kind] += Number(field[1]);
  }
  return { ...out, total: out.anonymous + out.file };
}

// A process and every process below it (an app's web and network processes), parents first.
export function processTree(root) {
  const children = new Map();
  let names = [];
  try { names = fs.readdirSync('/proc'); } catch {}
  for (const name of names) {
    if (!/^\d+$/.test(name)) continue;
    const stat = read(`/proc/${name}/stat`);
    if (!stat) continue;
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(name));
  }
  const out = [root];
  for (let i = 0; i < out.length; i++) out.push(...(children.get(out[i]) || []));
  return out;
}

// The web process below an app that holds its page: the largest one, since a spare process the
// engine keeps warm holds next to nothing.
export function webProcessOf(root) {
  const web = processTree(root).filter((pid) => {
    try { return /WebKitWebProcess/.test(fs.readlinkSync(`/proc/${pid}/exe`)); } catch { return false; }
  });
  if (web.length === 0) throw new Error('no web process below the app');
  return web.map((pid) => ({ pid, kib: privatePages(pid).total })).sort((a, b) => b.kib - a.kib)[0].pid;
}
