import { useEffect, useRef, useState } from "react";
import { listDirectory } from "../shell/commands";
import { failureText } from "../shell/store";
import type { WorkspaceDefinition } from "../types/records";
import { shownName } from "../lib/text";

interface DirEntry {
  name: string;
  path?: string;
  isDir?: boolean;
}

const LIMIT = 120;

const asEntry = (value: unknown): DirEntry | null => {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  return typeof v.name === "string" ? { name: v.name, path: String(v.path ?? v.name), isDir: v.isDir === true } : null;
};

/** The first entries of the project folder. */
export function FileTree({ workspace }: { workspace: WorkspaceDefinition }) {
  const [entries, setEntries] = useState<DirEntry[]>([]);
  const [error, setError] = useState("");
  const [loading, setLoading] = useState(false);
  const request = useRef(0);
  const root = workspace.rootPath;

  useEffect(() => {
    const mine = ++request.current;
    setLoading(true);
    setError("");
    listDirectory(root, LIMIT).then(
      (list) => {
        if (mine !== request.current) return;
        setEntries((Array.isArray(list) ? list : []).map(asEntry).filter((e): e is DirEntry => e !== null));
        setLoading(false);
      },
      (reason) => {
        if (mine !== request.current) return;
        setEntries([]);
        setError(failureText(reason));
        setLoading(false);
      },
    );
  }, [root, workspace.updatedAt]);

  return (
    <section className="file-tree" aria-label="Project files">
      <h3>Project files</h3>
      <p className="file-tree__root">{shownName(root)}</p>
      {loading ? <p className="file-tree__status">Loading…</p> : null}
      {error ? <p className="file-tree__error">{error}</p> : null}
      <ul hidden={loading}>
        {entries.map((e) => (
          <li key={e.path ?? e.name}>
            <span aria-hidden="true">{e.isDir ? "📁" : "📄"}</span> {shownName(e.name)}
          </li>
        ))}
      </ul>
    </section>
  );
}
