// @vitest-environment node
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import {
  applyAutoApprove,
  CLI_PATH_REFUSED,
  DEV_SERVER_NOTICE,
  devServerCommand,
  isBlankRoot,
  mainAgentEnv,
  paneCwd,
  START_COMMAND_REFUSED,
  substituteCliPath,
  typedLineRefusal,
  v4LaunchSpec,
  v4ProviderOf,
} from "./launch";

const scratch = mkdtempSync(join(tmpdir(), "qd-launch-"));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

describe("main agent environment", () => {
  const settings = { v4RuntimePath: "/opt/v4", v4PythonPath: "", quelmarisCliPath: "/usr/bin/q" };

  it("sets the thirteen variables, debug present and empty when off", () => {
    expect(mainAgentEnv("/p", { debugMode: false, cliPath: "/ws/q" }, settings)).toEqual({
      QUELMARIS_NO_SESSION_MENU: "1",
      QUELMARIS_WORKSPACE: "/p",
      QUELMARIS_DEBUG: "",
      QUELMARIS_DECK_MODE: "1",
      QUELMARIS_SOURCE_PRODUCT_ID: "quelmaris-drelvaunt",
      QUELMARIS_ACTIVE_APPLICATION_ID: "drelvaunt-agent-chat",
      QUELMARIS_ACTIVE_SURFACE_ID: "agent-chat",
      QUELMARIS_WORKSPACE_KIND: "desktop-development-workspace",
      QUELMARIS_CAPABILITY_CATALOG_VERSION: "2026.08.03.1",
      QUELMARIS_CAPABILITY_SCOPE_ID: "drelvaunt.developer",
      QUELMARIS_V4_AGENT_DIR: "/opt/v4",
      QUELMARIS_CLI_PATH: "/ws/q",
    });
  });

  it.each([
    [{ debugMode: true, cliPath: null }, settings, "1", "/usr/bin/q"],
    [{ debugMode: false }, { ...settings, quelmarisCliPath: null }, "", undefined],
  ])("debug and CLI path from %j", (options, s, debug, cli) => {
    const env = mainAgentEnv("/p", options, s);
    expect(env.QUELMARIS_DEBUG).toBe(debug);
    expect(env.QUELMARIS_CLI_PATH).toBe(cli);
  });
});

describe("V4 launch", () => {
  it.each([
    ["quelmaris v4 --non-interactive --provider byok", "byok"],
    ["quelmaris v4 --provider   v3_local --x", "v3_local"],
    ["quelmaris v4 --provider byok2", "cloud"],
    ["quelmaris v4 --provider other", "cloud"],
    ["quelmaris v4", "cloud"],
    [null, "cloud"],
  ])("the provider of %j is %s", (command, provider) => {
    expect(v4ProviderOf(command)).toBe(provider);
  });

  it.each([
    ["ftp://gw.example/", "V4 gateway requires HTTPS or a local loopback URL."],
    ["http://gw.example/", "V4 gateway requires HTTPS or a local loopback URL."],
    ["https://user@gw.example/", "Do not put credentials in the V4 gateway URL."],
    ["http://u:p@localhost:8080/", "Do not put credentials in the V4 gateway URL."],
    ["not a url", "Invalid URL"],
  ])("refuses the gateway %j", (gateway, message) => {
    const r = v4LaunchSpec("python3", "/v4", "/p", "cloud", "go", gateway);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.message).toContain(message);
  });

  it.each(["https://gw.example/v1", "http://localhost:9000", "http://127.0.0.1/", "http://[::1]:1/"])(
    "accepts the gateway %j and passes it as given",
    (gateway) => {
      const r = v4LaunchSpec("python3", "/v4", "/p", "byok", "go", gateway);
      expect(r.ok && r.value.args.slice(-2)).toEqual(["--gateway-url", gateway]);
    },
  );

  it("refuses an unknown provider and adds no gateway when none is set", () => {
    expect(v4LaunchSpec("python3", "/v4", "/p", "other", "go", "")).toEqual({
      ok: false,
      message: "Choose a supported V4 provider.",
    });
    const r = v4LaunchSpec("py", "/v4", "/p", "cloud", "go", "");
    expect(r.ok && r.value.args).not.toContain("--gateway-url");
  });

  it("runs the runtime's script under real python3 only after one line on stdin, with the arguments", async () => {
    const dir = join(scratch, "runtime dir");
    mkdirSync(dir);
    writeFileSync(
      join(dir, "main_agent.py"),
      "import sys, json\nprint(json.dumps({'name': __name__, 'argv': sys.argv}))\n",
    );
    const prompt = "Fix 'this' \"now\"\nsecond line ü";
    const r = v4LaunchSpec("python3", dir, "/work/site", "v3_local", prompt, "https://gw.example/");
    if (!r.ok) throw new Error(r.message);
    const child = spawn(r.value.shell, r.value.args, { stdio: ["pipe", "pipe", "inherit"] });
    let out = "";
    child.stdout.on("data", (d: Buffer) => (out += d.toString("utf8")));
    const exited = new Promise<number | null>((resolve) => child.on("exit", resolve));
    try {
      await new Promise((resolve) => setTimeout(resolve, 300));
      // Still waiting for its line: nothing printed and not ended.
      expect(out).toBe("");
      expect(child.exitCode).toBeNull();
      child.stdin.write("\n");
      expect(await exited).toBe(0);
    } finally {
      child.kill("SIGKILL");
    }
    expect(JSON.parse(out)).toEqual({
      name: "__main__",
      argv: [
        join(dir, "main_agent.py"),
        "--non-interactive",
        "--provider",
        "v3_local",
        "--workspace",
        "/work/site",
        "--prompt",
        prompt,
        "--gateway-url",
        "https://gw.example/",
      ],
    });
  });
});

describe("pane folders and commands", () => {
  it.each([
    [".", "/root/p", "/root/p"],
    ["  /x  ", "/root", "/x"],
    ["", " . ", ""],
    ["", "  /r ", "/r"],
  ])("paneCwd(%j, %j) is %j", (pane, root, expected) => {
    expect(paneCwd(pane, root)).toBe(expected);
  });

  it.each([
    ["", true],
    [" . ", true],
    ["./", false],
    ["/p", false],
  ])("isBlankRoot(%j) is %s", (path, expected) => {
    expect(isBlankRoot(path)).toBe(expected);
  });

  const names = ["it's here", "cost $HOME `x`", "back\\slash", "  spaced  out", "-dash", "semi;colon && |pipe"];
  for (const shell of ["bash", "dash"]) {
    it(`${shell} runs the substituted CLI path as that very program`, () => {
      for (const name of names) {
        // Surrounding blanks are trimmed by substituteCliPath, as in the settings.
        const folder = join(scratch, "cli", name.trim());
        mkdirSync(folder, { recursive: true });
        const program = join(folder, "quelmaris");
        writeFileSync(program, '#!/bin/sh\nprintf "%s|" "$0" "$@"\n', { mode: 0o755 });
        const line = substituteCliPath("quelmaris agent --auto-approve", program);
        const r = spawnSync(shell, ["-c", line], { encoding: "utf8" });
        expect(r.status, name).toBe(0);
        expect(r.stdout, name).toBe(`${program}|agent|--auto-approve|`);
      }
    });
  }

  it.each([
    ["npm run serve", null, null],
    ["quelmaris agent", "/opt/q\x15touch pwned #/q", null],
    ["npm run dev\x15touch pwned #", null, START_COMMAND_REFUSED],
    ["make\tall", null, START_COMMAND_REFUSED],
    ["echo \x7f", null, START_COMMAND_REFUSED],
    ["echo \x1b[2J", null, START_COMMAND_REFUSED],
    ["echo \0", null, START_COMMAND_REFUSED],
    ["echo a\nrm b", null, START_COMMAND_REFUSED],
    ["'/opt/q\x15touch pwned #/q' agent", " /opt/q\x15touch pwned #/q ", CLI_PATH_REFUSED],
    ["'/opt/new\nline' agent\x03", "/opt/other\x03", START_COMMAND_REFUSED],
  ])("typedLineRefusal(%j, %j)", (command, cliPath, expected) => {
    expect(typedLineRefusal(command, cliPath)).toBe(expected);
  });

  it.each([
    ["quelmaris agent", "/opt/my tools/q", "'/opt/my tools/q' agent"],
    ["Quelmaris", "/o/it's", "'/o/it'\\''s'"],
    ["QUELMARIS\tchat", " /q ", "'/q'\tchat"],
    ["quelmarisx agent", "/q", "quelmarisx agent"],
    ["npx quelmaris agent", "/q", "npx quelmaris agent"],
    ["quelmaris agent", "  ", "quelmaris agent"],
    ["", "/q", ""],
  ])("substituteCliPath(%j, %j)", (command, path, expected) => {
    expect(substituteCliPath(command, path)).toBe(expected);
  });

  it.each([
    ["quelmaris agent --auto-approve", false, "quelmaris agent"],
    ["quelmaris agent --auto-approve --x --auto-approve", true, "quelmaris agent --x --auto-approve"],
    ["quelmaris chat", true, "quelmaris chat --auto-approve"],
    ["quelmaris agent", true, "quelmaris agent --auto-approve"],
    ["quelmaris v4 --non-interactive --provider cloud", true, "quelmaris v4 --non-interactive --provider cloud"],
    ["Quelmaris agent", true, "Quelmaris agent"],
    ["quelmaris agents", true, "quelmaris agents"],
  ])("applyAutoApprove(%j, %s)", (command, on, expected) => {
    expect(applyAutoApprove(command, on)).toBe(expected);
  });
});

describe("dev server pane", () => {
  const dev = { role: "dev" as const, startupCommand: "npm run dev" };

  it("runs the project's own start script, asked with the trimmed root", async () => {
    const asked: string[] = [];
    const r = await devServerCommand(dev, "  /site ", async (root) => (asked.push(root), "npm run start"));
    expect(r).toEqual({ command: "npm run start" });
    expect(asked).toEqual(["/site"]);
  });

  it("runs nothing and says why when the project has no script", async () => {
    const r = await devServerCommand(dev, "/site", async () => null);
    expect(r).toEqual({ command: null, notice: DEV_SERVER_NOTICE });
    expect(DEV_SERVER_NOTICE).toContain("\x1b[38;5;214m[dev server not started]");
  });

  it("passes a failed look-up on and leaves other commands as stored", async () => {
    await expect(
      devServerCommand(dev, "/site", () => Promise.reject("Could not read package.json")),
    ).rejects.toBe("Could not read package.json");
    const never = async () => {
      throw new Error("not asked");
    };
    expect(await devServerCommand({ role: "dev", startupCommand: "pnpm dev" }, "/s", never)).toEqual({
      command: "pnpm dev",
    });
    expect(await devServerCommand({ role: "shell", startupCommand: "npm run dev" }, "/s", never)).toEqual({
      command: "npm run dev",
    });
  });
});
