import { marked } from "marked";
import DOMPurify from "dompurify";
import "./markdown.css";

// Line breaks inside a paragraph are kept: agent reports and tool results are
// written line by line. The setting is marked's global one; the Assistant's
// renderer parses with an instance of its own at marked's defaults.
marked.setOptions({ gfm: true, breaks: true });

// The policy allows inline styles, so a `style` element or attribute in agent
// or service output could restyle the whole application; forms could post
// look-alike prompts. Neither belongs in a rendered report.
const SANITIZE = {
  FORBID_TAGS: ["style", "form"],
  FORBID_ATTR: ["style"],
};

/** Markdown text → sanitised HTML for a `.markdown-body` container. */
export function renderMarkdown(value: unknown): string {
  const text = value == null ? "" : String(value).trim();
  if (!text) return "";
  const html = marked.parse(text, { async: false }) as string;
  return DOMPurify.sanitize(html, SANITIZE) as string;
}
