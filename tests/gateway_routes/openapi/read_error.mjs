// A client typed by the served API document reads the gateway's error
// answers: each body must match the schema the document declares for that
// status of the operation (or its "default"). Exits 1 and prints why when
// one does not.
//   node read_error.mjs MODULES_DIR BASE_URL TOKEN
import { createRequire } from "node:module";
import path from "node:path";

const [modules, base, token] = process.argv.slice(2);
const require = createRequire(path.join(modules, "noop.js"));
// Ajv comes with the document validator; the 2020 dialect is OpenAPI 3.1's.
const Ajv2020 = require("ajv/dist/2020").default;

const auth = { Authorization: `Bearer ${token}` };
const doc = await (await fetch(`${base}/openapi.json`, { headers: auth })).json();
const ajv = new Ajv2020({ strict: false, validateFormats: false });
const check = (schema) => ajv.compile({ ...schema, components: doc.components });

let failed = false;
const expect = async (what, method, url, status, declared) => {
  const r = await fetch(`${base}${url}`, { method, headers: auth });
  const text = await r.text();
  const problems = [];
  if (r.status !== status) problems.push(`status ${r.status}, not ${status}`);
  if (!(r.headers.get("content-type") ?? "").startsWith("application/json"))
    problems.push(`content type ${r.headers.get("content-type")}`);
  if (!declared) problems.push("the document declares no schema for it");
  else {
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      problems.push("the body is not JSON");
    }
    const validate = check(declared);
    if (body !== undefined && !validate(body)) problems.push(ajv.errorsText(validate.errors));
  }
  if (problems.length) {
    failed = true;
    console.log(`${what}: ${problems.join("; ")}; body: ${text}`);
  }
};
const declaredFor = (pathKey, method, status) => {
  const responses = doc.paths?.[pathKey]?.[method]?.responses ?? {};
  return (responses[String(status)] ?? responses.default)?.content?.["application/json"]?.schema;
};
const errorSchema = { $ref: "#/components/schemas/ErrorResponse" };

await expect("a meeting that does not exist", "GET", "/v1/meetings/no-such-meeting", 404,
  declaredFor("/v1/meetings/{id}", "get", 404));
await expect("a path parameter that is not UTF-8", "GET", "/v1/config/%ff", 400,
  declaredFor("/v1/config/{section}", "get", 400));
await expect("an unknown path", "GET", "/v1/no-such-route", 404, doc.components?.schemas?.ErrorResponse && errorSchema);
await expect("an unknown method", "DELETE", "/v1/whoami", 405, declaredFor("/v1/whoami", "get", 405));
if (failed) process.exit(1);
console.log("every error answer matches its declared schema");
