import { isValidProjectRoot } from "../shell/commands";
import { isBlankRoot } from "../terminal/launch";

/** Whether a folder may be a workspace root; a failing check counts as no. */
export async function isValidProjectPath(
  path: string,
  check: (path: string) => Promise<boolean> = isValidProjectRoot,
): Promise<boolean> {
  if (isBlankRoot(path)) return false;
  try {
    return (await check(path)) === true;
  } catch {
    return false;
  }
}
