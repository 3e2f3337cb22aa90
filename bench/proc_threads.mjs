// What the idle benches read of a process in /proc.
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
