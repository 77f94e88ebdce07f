// Importers of the page: ETS projects, CSV recordings and the sample plant.
export { importKnxproj, readProject, etsGeneration } from "./knxproj.js";
export { ets6Password } from "./ets6.js";
export { parseCsv } from "./csv.js";
export { demoProject, demoTelegrams, DEMO_PLANT } from "./demo.js";
export { importError } from "./error.js";
