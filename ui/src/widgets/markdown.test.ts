import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./markdown";

describe("renderMarkdown", () => {
  it.each([undefined, null, "", "  \n\t \n"])("gives the empty text for %j", (value) => {
    expect(renderMarkdown(value)).toBe("");
  });

  it("keeps line breaks inside a paragraph and renders pipe tables", () => {
    expect(renderMarkdown("one\ntwo")).toContain("<br>");
    const html = renderMarkdown("| a | b |\n|---|---|\n| 1 | 2 |");
    expect(html).toContain("<table>");
    expect(html).toContain("<td>2</td>");
  });

  it.each([
    ["a script element", "hello <script>alert(1)</script>", /<script/i],
    ["an inline event handler", '<img src="x.png" onerror="alert(1)">', /onerror/i],
    ["a javascript link", "[click](javascript:alert(1))", /javascript:/i],
    ["a style element", "<style>body{display:none}</style>text", /<style/i],
    ["a style attribute", '<p style="position:fixed;inset:0">cover</p>', /style=/i],
    ["a form", '<form action="x"><input name="password"><button>Send</button></form>', /<form/i],
  ])("drops %s", (_name, markdown, forbidden) => {
    const html = renderMarkdown(markdown);
    expect(html).not.toMatch(forbidden);
  });

  it("keeps ordinary markup around dropped parts", () => {
    const html = renderMarkdown('# Report\n\n<p style="color:red">**done**</p>');
    expect(html).toContain("<h1>Report</h1>");
    expect(html).toContain("done");
  });
});
