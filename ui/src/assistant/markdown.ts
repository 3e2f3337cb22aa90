import { Marked } from "marked";
import DOMPurify from "dompurify";

// An instance of its own: the shell's renderer changes marked's global
// options (line breaks), and a reply must read the same whoever rendered last.
const parser = new Marked();

const SANITIZE = {
  ALLOWED_TAGS: [
    "p", "br", "strong", "em", "del", "s", "blockquote", "pre", "code", "ul", "ol", "li",
    "h1", "h2", "h3", "h4", "h5", "h6", "hr", "table", "thead", "tbody", "tr", "th", "td", "a",
  ],
  ALLOWED_ATTR: ["href", "title", "start"],
};

/** A message's Markdown as sanitised HTML: only text structure and links survive. */
export function renderAssistantMarkdown(value: unknown): string {
  const text = value == null ? "" : String(value);
  const html = parser.parse(text, { async: false }) as string;
  return DOMPurify.sanitize(html, SANITIZE) as string;
}
