import { open } from "../shell/api";

/** The native folder chooser; null when the user cancels. A dialog failure reaches the caller. */
export async function pickFolder(defaultPath?: string): Promise<string | null> {
  const answer = await open({
    directory: true,
    multiple: false,
    ...(defaultPath ? { defaultPath } : {}),
  });
  return typeof answer === "string" ? answer : null;
}
