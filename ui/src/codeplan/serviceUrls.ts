import { serviceBaseUrl } from "./bridge";

// Built-in addresses of the maker's template and Skyrel services, the same
// as the settings' defaults in the shell's store (a test holds them equal);
// kept here so the engine loads without the store.
export const DEFAULT_SKYREL_URL = "https://skyrel.quelmaris.example";
export const DEFAULT_TEMPLATE_URL = "https://tarsk.quelmaris.example/api/template-service";

export const skyrelServiceUrl = (setting: string | null | undefined) => serviceBaseUrl(setting, DEFAULT_SKYREL_URL);
export const templateServiceUrl = (setting: string | null | undefined) => serviceBaseUrl(setting, DEFAULT_TEMPLATE_URL);
