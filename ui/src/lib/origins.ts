import { fallbackOrigins, type ServiceOrigins } from "./buildSettings";

// Filled in by the front end's build from the build settings; absent under
// the test runner, which then sees the defaults those settings ship with.
declare const __QD_SERVICE_ORIGINS__: ServiceOrigins | undefined;

export const serviceOrigins: ServiceOrigins =
  typeof __QD_SERVICE_ORIGINS__ === "object" && __QD_SERVICE_ORIGINS__ !== null
    ? { ...fallbackOrigins, ...__QD_SERVICE_ORIGINS__ }
    : fallbackOrigins;

export const builtinSkyrelUrl = serviceOrigins.skyrel;
export const builtinTemplateUrl = `${serviceOrigins.tarsk}/api/template-service`;
export const builtinTarskApiUrl = serviceOrigins.tarsk;
export const builtinModelsApiUrl = serviceOrigins.api;
