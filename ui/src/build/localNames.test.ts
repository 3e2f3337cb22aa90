// @vitest-environment node
// The native trees compile a module's files together in batches, so a helper private to one file
// must not share its name with another file's of the same module. The configure step runs this
// checker over each group; these cases hold what it must and must not name.
import { describe, expect, it } from "vitest";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, relative, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { spawnSync } from "node:child_process";

const checker = resolve(__dirname, "../../../tools/local_names/check.mjs");

type Checker = { clashes: (files: string[]) => { name: string; files: string[] }[] };
const load = async (): Promise<Checker> => (await import(/* @vite-ignore */ pathToFileURL(checker).href)) as Checker;

function withFiles<T>(sources: string[], fn: (paths: string[]) => T): T {
  const dir = mkdtempSync(join(tmpdir(), "local-names-"));
  try {
    const paths = sources.map((text, i) => {
      const p = join(dir, `file_${i}.cpp`);
      writeFileSync(p, text);
      return p;
    });
    return fn(paths);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const inUnnamed = (body: string) => `namespace qd::media {\nnamespace {\n${body}\n}  // namespace\n}\n`;

describe("file-local names shared by two files of one group", () => {
  it.each([
    ["a helper in an unnamed namespace", inUnnamed("bool blank(std::string_view t) { return t.empty(); }"), inUnnamed("bool blank(std::string_view t) {\n  return t.size() == 0;\n}")],
    ["an overload in the other file (it would be called instead)", inUnnamed("bool blank(const std::string& t) { return t.empty(); }"), inUnnamed("bool blank(std::string_view t) { return t.empty(); }")],
    ["a static function", "namespace qd {\nstatic int width(int x) { return x; }\n}\n", "namespace qd {\nstatic int width(int x) { return x * 2; }\n}\n"],
    ["a namespace-scope constant", "namespace qd::media {\nconstexpr std::size_t kLimit = 10;\n}\n", inUnnamed("const int kLimit{4};")],
    ["a constant array", inUnnamed("constexpr std::string_view kNames[] = {\"a\", \"b\"};"), inUnnamed("constexpr int kNames[2] = {1, 2};")],
    ["a class", inUnnamed("struct Reader {\n  int n = 0;\n  int next() { return n++; }\n};"), "namespace qd::media {\nclass Reader final {\n public:\n  int x;\n};\n}\n"],
    ["a template helper", inUnnamed("template <class T, int N = 3>\nT twice(T t) { return t + t; }"), inUnnamed("int twice(int t) { return 2 * t; }")],
    ["a helper under the same namespace written two ways", "namespace qd {\nnamespace media {\nnamespace {\nint kinds() { return 1; }\n}\n}\n}\n", inUnnamed("int kinds() { return 2; }")],
    ["aliases of different types", inUnnamed("using Clock = std::chrono::steady_clock;"), inUnnamed("using Clock = std::chrono::system_clock;")],
  ])("%s is named with both files", async (_what, a, b) => {
    const { clashes } = await load();
    withFiles([a, b], (paths) => {
      const found = clashes(paths);
      expect(found).toHaveLength(1);
      expect(found[0].files).toEqual(paths);
    });
  });

  it.each([
    ["helpers in namespaces of their own files", "namespace qd::media::adapter_fal {\nnamespace {\nconstexpr int kinds = 1;\nint build_call() { return 1; }\n}\n}\n", "namespace qd::media::adapter_replicate {\nnamespace {\nconstexpr int kinds = 2;\nint build_call() { return 2; }\n}\n}\n"],
    ["the same alias", inUnnamed("using json = nlohmann::json;\nnamespace fs = std::filesystem;"), inUnnamed("using json = nlohmann::json;\nnamespace fs = std::filesystem;")],
    ["test macros", inUnnamed("TEST(Reader, ReadsAll) {\n  EXPECT_TRUE(true);\n}"), inUnnamed("TEST(Reader, Stops) { EXPECT_FALSE(false); }\nTEST_F(Fixture, Runs) {}")],
    ["functions with external linkage (the linker names those)", "namespace qd {\nbool blank(std::string_view t) { return t.empty(); }\n}\n", "namespace qd {\nbool blank(std::string_view t);\nint use() { return blank(\"\"); }\n}\n"],
    ["members defined out of their class", "int Reader::next() { return 1; }\nconst char* Reader::kName = \"r\";\n", "int Reader::next(int) { return 2; }\n"],
    ["locals inside bodies", "namespace qd {\nint f() {\n  constexpr int kLimit = 3;\n  auto blank = [](int x) { return x; };\n  return blank(kLimit);\n}\n}\n", inUnnamed("int g() { static int kLimit = 4; struct Reader { int blank; }; return kLimit; }")],
    ["names only in comments, strings and directives", "// bool blank() {}\n#define blank(x) x\nconst char* kText = \"static int blank() { }\";\n", inUnnamed("/* bool blank(std::string_view) */\nauto kRaw = R\"(namespace { int blank(); })\";")],
    ["forward declarations", inUnnamed("struct Reader;\nclass Writer;"), inUnnamed("struct Reader;\nenum class Writer : int;")],
  ])("%s are not named", async (_what, a, b) => {
    const { clashes } = await load();
    withFiles([a, b], (paths) => expect(clashes(paths)).toEqual([]));
  });

  it("says the group, the name and both files, and fails the configure step", () => {
    withFiles([inUnnamed("bool blank(int) { return false; }"), inUnnamed("bool blank(int) { return true; }"), "int main() {}\n"], (paths) => {
      const run = spawnSync(process.execPath, [checker, "media_byok", ...paths], { encoding: "utf8" });
      // Named as the configure step shows them: from the folder it runs in, wherever the checkout
      // and the temporary folder lie.
      const shown = paths.map((p) => relative(process.cwd(), p) || p);
      expect(run.status).toBe(1);
      expect(run.stderr).toContain(`media_byok: \`qd::media::blank\` is defined file-locally in ${shown[0]} and ${shown[1]};`);
      expect(run.stderr).not.toContain("file_2.cpp");
      const clean = spawnSync(process.execPath, [checker, "media_byok", paths[0], paths[2]], { encoding: "utf8" });
      expect(clean.status).toBe(0);
      expect(clean.stderr).toBe("");
    });
  });
});
