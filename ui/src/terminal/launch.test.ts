// @vitest-environment node
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import {
  applyAutoApprove,
  CLI_PATH_REFUSED,
  decideLaunch,
  DEV_SERVER_NOTICE,
  devServerCommand,
  isBlankRoot,
  mainAgentEnv,
  paneCwd,
  START_COMMAND_REFUSED,
  substituteCliPath,
  typedLineRefusal,
  V4_BOOTSTRAP,
  V4_NOT_CONFIGURED,
  v4Invocation,
  v4ProviderOf,
  type LaunchDecision,
  type LaunchInput,
} from "./launch";
import { V4_PRESET_ID } from "../lib/presets";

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
    const r = v4Invocation("python3", "/v4", "/p", "cloud", "go", gateway);
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.message).toContain(message);
  });

  it.each(["https://gw.example/v1", "http://localhost:9000", "http://127.0.0.1/", "http://[::1]:1/"])(
    "accepts the gateway %j and passes it as given",
    (gateway) => {
      const r = v4Invocation("python3", "/v4", "/p", "byok", "go", gateway);
      expect(r.ok && r.value.args.slice(-2)).toEqual(["--gateway-url", gateway]);
    },
  );

  it("refuses an unknown provider and adds no gateway when none is set", () => {
    expect(v4Invocation("python3", "/v4", "/p", "other", "go", "")).toEqual({
      ok: false,
      message: "Choose a supported V4 provider.",
    });
    const r = v4Invocation("py", "/v4", "/p", "cloud", "go", "");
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
    const r = v4Invocation("python3", dir, "/work/site", "v3_local", prompt, "https://gw.example/");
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

describe("a pane's launch", () => {
  const ready = { v4Present: true, v4Path: "/opt/v4", python: "/usr/bin/python3" };
  const task = { workspaceId: "w1", root: "/proj", prompt: "fix it" };
  const base = (): LaunchInput => ({
    pane: { role: "shell", startupCommand: null, cwd: "" },
    workspace: {
      id: "w1",
      rootPath: "/proj",
      preset: "agentDev",
      quelmaris: { debugMode: false, autoApprove: false, autoSave: true, cliPath: null },
    },
    registersMain: false,
    settings: { v4RuntimePath: null, v4PythonPath: null, quelmarisCliPath: null },
    foundCliPath: null,
    shell: "/bin/zsh",
  });
  const mainAgent = (command: string, autoApprove: boolean) => (i: LaunchInput) => {
    i.registersMain = true;
    i.pane = { role: "mainAgent", startupCommand: command, cwd: "" };
    i.workspace.quelmaris.autoApprove = autoApprove;
  };
  const v4 = (i: LaunchInput) => {
    i.registersMain = true;
    i.workspace.preset = V4_PRESET_ID;
    i.pane = { role: "mainAgent", startupCommand: "v4 --provider byok", cwd: "" };
  };
  const dev = (i: LaunchInput) => {
    i.pane = { role: "dev", startupCommand: "npm run dev", cwd: "web" };
  };
  const cases: Array<{ name: string; given: (i: LaunchInput) => void; expected: LaunchDecision | { kind: "spawn"; launch: object } }> = [
    {
      name: "a plain shell pane runs the native shell in its own folder",
      given: (i) => {
        i.pane.cwd = "/proj/sub";
      },
      expected: { kind: "spawn", launch: { program: "/bin/zsh", args: [], env: {}, cwd: "/proj/sub", command: "", notice: "", v4Task: false, byokAgent: false } },
    },
    {
      name: "a workspace without a folder runs nothing, not even a V4 task",
      given: (i) => {
        v4(i);
        i.workspace.rootPath = " . ";
      },
      expected: { kind: "needsFolder" },
    },
    { name: "the V4 main agent asks for its task first", given: v4, expected: { kind: "needs", need: "v4Task" } },
    {
      name: "the V4 main agent without a task waits for one",
      given: (i) => {
        v4(i);
        i.task = null;
      },
      expected: { kind: "awaitingTask" },
    },
    {
      name: "a task for another workspace is not this pane's",
      given: (i) => {
        v4(i);
        i.task = { ...task, workspaceId: "w2" };
      },
      expected: { kind: "awaitingTask" },
    },
    {
      name: "a task for another folder of this workspace is not this pane's",
      given: (i) => {
        v4(i);
        i.task = { ...task, root: "/elsewhere" };
      },
      expected: { kind: "awaitingTask" },
    },
    {
      name: "with its task, the V4 main agent asks what is installed",
      given: (i) => {
        v4(i);
        i.task = task;
      },
      expected: { kind: "needs", need: "v4Readiness" },
    },
    ...[
      { what: "no runtime", readiness: { ...ready, v4Present: false } },
      { what: "no runtime folder", readiness: { ...ready, v4Path: "" } },
      { what: "no python", readiness: { ...ready, python: 3 } },
      { what: "no answer", readiness: null },
    ].map(({ what, readiness }) => ({
      name: `the V4 main agent refuses to start with ${what}`,
      given: (i: LaunchInput) => {
        v4(i);
        i.task = task;
        i.readiness = readiness;
      },
      expected: { kind: "refused", message: V4_NOT_CONFIGURED } as LaunchDecision,
    })),
    {
      name: "the V4 main agent refuses a gateway that is not secure",
      given: (i) => {
        v4(i);
        i.task = task;
        i.readiness = ready;
        i.gatewayUrl = "http://gateway.example";
      },
      expected: { kind: "refused", message: "V4 gateway requires HTTPS or a local loopback URL." },
    },
    {
      name: "the V4 main agent runs the runtime under python with its task and provider",
      given: (i) => {
        v4(i);
        i.task = task;
        i.readiness = ready;
        i.gatewayUrl = "https://gw.example";
      },
      expected: {
        kind: "spawn",
        launch: {
          program: "/usr/bin/python3",
          args: ["-u", "-c", V4_BOOTSTRAP, "/opt/v4/main_agent.py", "--non-interactive", "--provider", "byok", "--workspace", "/proj", "--prompt", "fix it", "--gateway-url", "https://gw.example"],
          env: { QUELMARIS_DECK_MODE: "1", QUELMARIS_WORKSPACE: "/proj" },
          cwd: "/proj",
          command: null,
          notice: "",
          v4Task: true,
          byokAgent: true,
        },
      },
    },
    {
      name: "a pane of a V4 workspace that is not its main agent is a plain pane",
      given: (i) => {
        v4(i);
        i.registersMain = false;
        i.pane = { role: "git", startupCommand: "git status", cwd: "" };
      },
      expected: { kind: "spawn", launch: { program: "/bin/zsh", command: "git status", env: {}, v4Task: false } },
    },
    {
      name: "auto-approve is added to the agent's command, and the CLI the app found replaces its name",
      given: (i) => {
        mainAgent("quelmaris agent", true)(i);
        i.foundCliPath = "/opt/q cli/quelmaris";
      },
      expected: {
        kind: "spawn",
        launch: { command: "'/opt/q cli/quelmaris' agent --auto-approve", env: { QUELMARIS_CLI_PATH: "/opt/q cli/quelmaris" } },
      },
    },
    {
      name: "the workspace's CLI path wins over the one the app found",
      given: (i) => {
        mainAgent("quelmaris chat", false)(i);
        i.workspace.quelmaris.cliPath = "/w/quelmaris";
        i.foundCliPath = "/found/quelmaris";
      },
      expected: { kind: "spawn", launch: { command: "'/w/quelmaris' chat", env: { QUELMARIS_CLI_PATH: "/w/quelmaris" } } },
    },
    {
      name: "auto-approve off takes a stored flag away",
      given: mainAgent("quelmaris agent --auto-approve", false),
      expected: { kind: "spawn", launch: { command: "quelmaris agent" } },
    },
    {
      name: "a pane that is not the main agent keeps its command's name and sets no variables",
      given: (i) => {
        i.pane.startupCommand = "quelmaris agent";
        i.foundCliPath = "/found/quelmaris";
      },
      expected: { kind: "spawn", launch: { command: "quelmaris agent", env: {} } },
    },
    {
      name: "a CLI path with a control character is refused by name",
      given: (i) => {
        mainAgent("quelmaris agent", false)(i);
        i.settings.quelmarisCliPath = "/opt/q\x15";
      },
      expected: { kind: "refused", message: CLI_PATH_REFUSED },
    },
    {
      name: "a start command with a control character is refused",
      given: (i) => {
        i.pane.startupCommand = "echo a\rrm -rf x";
      },
      expected: { kind: "refused", message: START_COMMAND_REFUSED },
    },
    { name: "the dev placeholder asks for the project's start script", given: dev, expected: { kind: "needs", need: "devStart" } },
    {
      name: "the dev pane runs the project's start script in its folder",
      given: (i) => {
        dev(i);
        i.devStart = { command: "npm start" };
      },
      expected: { kind: "spawn", launch: { program: "/bin/zsh", command: "npm start", cwd: "web", notice: "" } },
    },
    {
      name: "the dev pane of a project without a script is a shell with a notice",
      given: (i) => {
        dev(i);
        i.devStart = { command: null, notice: DEV_SERVER_NOTICE };
      },
      expected: { kind: "spawn", launch: { command: null, notice: DEV_SERVER_NOTICE } },
    },
    {
      name: "a start script with a control character is refused",
      given: (i) => {
        dev(i);
        i.devStart = { command: "npm run dev\x03" };
      },
      expected: { kind: "refused", message: START_COMMAND_REFUSED },
    },
  ];

  it.each(cases)("$name", ({ given, expected }) => {
    const input = base();
    given(input);
    const decision = decideLaunch(input);
    expect(decision).toMatchObject(expected);
    // A subset match passes any set of variables for an empty one: a plain pane sets none.
    const wanted = "launch" in expected ? (expected.launch as { env?: object }).env : undefined;
    if (wanted && Object.keys(wanted).length === 0 && decision.kind === "spawn") expect(decision.launch.env).toEqual({});
  });

  it("leaves its input as it found it", () => {
    const input = base();
    mainAgent("quelmaris agent", true)(input);
    input.foundCliPath = "/found/quelmaris";
    const before = structuredClone(input);
    decideLaunch(input);
    expect(input).toEqual(before);
  });
});
