import { describe, expect, it } from "vitest";
import { renderAssistantMarkdown } from "./markdown";
import { renderMarkdown } from "../widgets/markdown";

describe("renderAssistantMarkdown", () => {
  it.each([
    ["a Markdown image", "before ![x](https://cdn.example/x.png) after", "<img", "before"],
    ["an inline element with a style", 'a <span style="color:red">red</span> word', "style", "red"],
    ["an image with an error handler", '<img src="x" onerror="alert(1)">', "onerror", ""],
    ["a javascript: link", "[click](javascript:alert(1))", "javascript:", "click"],
    ["a class attribute", '<p class="evil">text</p>', "class=", "text"],
    ["a script", "<script>alert(1)</script>ok", "<script", "ok"],
  ])("removes %s", (_what, source, absent, kept) => {
    const html = renderAssistantMarkdown(source);
    expect(html).not.toContain(absent);
    expect(html).toContain(kept);
  });

  it.each([
    ["a link with its title", '[docs](https://docs.example/a "Docs")', '<a href="https://docs.example/a" title="Docs">docs</a>'],
    ["an ordered list's start", "3. three\n4. four", '<ol start="3">'],
    ["a table", "| a | b |\n|---|---|\n| 1 | 2 |", "<td>1</td>"],
    ["struck text", "~~gone~~", "<del>gone</del>"],
    ["a fenced block", "```\ncode\n```", "<pre><code>code\n</code></pre>"],
  ])("keeps %s", (_what, source, present) => {
    expect(renderAssistantMarkdown(source)).toContain(present);
  });

  it("a single line break gives no <br>, although the shell's renderer breaks lines", () => {
    // The shell's renderer is loaded in the same page and sets marked's global options.
    expect(renderMarkdown("one\ntwo")).toContain("<br>");
    expect(renderAssistantMarkdown("one\ntwo")).toBe("<p>one\ntwo</p>\n");
  });

  it.each([
    [null, ""],
    [undefined, ""],
    [42, "<p>42</p>\n"],
  ])("reads %j as text", (value, html) => {
    expect(renderAssistantMarkdown(value)).toBe(html);
  });
});
