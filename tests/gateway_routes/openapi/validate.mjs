// Validates an OpenAPI document against the OpenAPI 3.1 schema; exits 1 and
// prints the errors when it is not valid.
//   node validate.mjs MODULES_DIR FILE
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, file] = process.argv.slice(2);
// The validator is an ES module: found from MODULES_DIR, then imported
// (require() of an ES module fails on Node before 20.19).
const require = createRequire(path.join(modules, "noop.js"));
const entry = require.resolve("@seriousme/openapi-schema-validator");
const { Validator } = await import(pathToFileURL(entry).href);
const validator = new Validator();
const result = await validator.validate(JSON.parse(readFileSync(file, "utf8")));
if (!result.valid) {
  console.log(JSON.stringify(result.errors, null, 2));
  process.exit(1);
}
console.log(`valid OpenAPI ${validator.version}`);
