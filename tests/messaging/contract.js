// The messaging listener's OpenAPI document as a checker: the document of
// this build (printed by print_openapi, or served by a daemon), an OpenAPI
// 3.1 validator for the document itself, and JSON Schema 2020-12 validation
// of answers, request bodies and webhook bodies against the schemas it
// declares. Every answer a test receives goes through checkAnswer, so a
// route that answers something its document does not describe fails there.
'use strict';

const { execFileSync } = require('node:child_process');
const path = require('node:path');
const Ajv2020 = require('ajv/dist/2020');
const addFormats = require('ajv-formats');

const PRINTER = process.env.TANDREL_PRINT_OPENAPI || path.resolve(__dirname, '../../build/tests/print_openapi');

// The document the built code serves, as text.
function printedDocument() {
  return execFileSync(PRINTER, { encoding: 'utf8', timeout: 30000 });
}

// Checks a document (object) against the OpenAPI schemas of its version.
// Resolves with { valid, errors, version }.
async function validateOpenApi(doc) {
  // The package is an ES module only.
  const { Validator } = await import('@seriousme/openapi-schema-validator');
  const validator = new Validator();
  const result = await validator.validate(structuredClone(doc));
  return { valid: result.valid, errors: result.errors, version: validator.version };
}

// A base URI for the document inside ajv, so that the schemas' local
// "$ref"s ("#/components/...") resolve against it. Never fetched.
const DOC_ID = 'https://tandrel.invalid/openapi.json';

// The OpenAPI members of the document's root, which are not JSON Schema
// keywords; naming them keeps ajv strict for everything else, so that a
// misspelt keyword in one of the schemas is an error instead of ignored.
const OPENAPI_ROOT = ['openapi', 'info', 'jsonSchemaDialect', 'servers', 'paths', 'webhooks', 'components',
  'security', 'tags', 'externalDocs'];

function pointerOf(parts) {
  return parts.map((p) => '/' + String(p).replace(/~/g, '~0').replace(/\//g, '~1')).join('');
}

function partsOf(ref) {
  if (!ref.startsWith('#/')) throw new Error(`not a local reference: ${ref}`);
  return ref.slice(2).split('/').map((p) => decodeURIComponent(p).replace(/~1/g, '/').replace(/~0/g, '~'));
}

class Contract {
  constructor(doc) {
    this.doc = doc;
    this.ajv = new Ajv2020({ strict: true, strictRequired: false, allErrors: true });
    addFormats(this.ajv);
    this.ajv.addVocabulary(OPENAPI_ROOT);
    this.ajv.addSchema(doc, DOC_ID);
    this.validators = new Map();
  }

  // The node at `parts` (a list of member names from the root), following
  // "$ref"s on the way and, unless it is a schema (where a "$ref" is one
  // keyword among its siblings), at the end; with the parts it was found at.
  locate(parts, { schema = false } = {}) {
    let node = this.doc;
    let at = [];
    const follow = () => {
      for (let hops = 0; node && typeof node === 'object' && typeof node.$ref === 'string'; ++hops) {
        if (hops > 16) throw new Error(`reference loop at ${pointerOf(at)}`);
        at = partsOf(node.$ref);
        node = this.resolve(at);
      }
    };
    for (const p of parts) {
      follow();
      if (!node || typeof node !== 'object' || !(p in node)) return { node: undefined, at: [...at, p] };
      node = node[p];
      at = [...at, p];
    }
    if (!schema) follow();
    return { node, at };
  }

  resolve(parts) {
    let node = this.doc;
    for (const p of parts) {
      if (!node || typeof node !== 'object' || !(p in node)) throw new Error(`no ${pointerOf(parts)} in the document`);
      node = node[p];
    }
    return node;
  }

  // A validator of the schema found at `parts` (the schema object itself is
  // compiled where it stands, not a copy, so its references resolve).
  validatorAt(parts) {
    const pointer = pointerOf(parts);
    let v = this.validators.get(pointer);
    if (!v) {
      const fragment = parts.map((p) => encodeURIComponent(String(p).replace(/~/g, '~0').replace(/\//g, '~1')));
      v = this.ajv.compile({ $ref: `${DOC_ID}#/${fragment.join('/')}` });
      this.validators.set(pointer, v);
    }
    return v;
  }

  // Throws, naming `what`, when `value` is not valid for the schema at `parts`.
  assertValid(parts, value, what) {
    const v = this.validatorAt(parts);
    if (!v(value)) {
      throw new Error(`${what} does not match ${pointerOf(parts)}: ${this.ajv.errorsText(v.errors)}\n` +
        `value: ${JSON.stringify(value)}`);
    }
  }

  isValid(parts, value) {
    return this.validatorAt(parts)(value);
  }

  // Whether a POST /v1/messages body is one the document allows.
  requestAllowed(body) {
    return this.isValid(['components', 'schemas', 'MessageRequest'], body);
  }

  // Checks an answer ({ status, headers, body } with lower-case header
  // names and the body as text) against the operation `method` of path
  // `template`: the status is one it lists, its required headers are there
  // and every header it describes holds a value of its schema, the media
  // type is one it lists and the body matches that media type's schema.
  // Returns the body, parsed when JSON.
  checkAnswer(method, template, answer) {
    const what = `${method.toUpperCase()} ${template} answered ${answer.status}`;
    const op = this.locate(['paths', template, method]);
    if (!op.node) throw new Error(`the document has no ${method.toUpperCase()} ${template}`);
    const responses = op.node.responses || {};
    const status = String(answer.status);
    const key = [status, `${status[0]}XX`, 'default'].find((k) => k in responses);
    if (!key) throw new Error(`${what}, which the document does not list; body: ${answer.body}`);
    const { node: response, at } = this.locate([...op.at, 'responses', key]);

    for (const name of Object.keys(response.headers || {})) {
      const { node: header, at: headerAt } = this.locate([...at, 'headers', name]);
      const value = answer.headers[name.toLowerCase()];
      if (value === undefined) {
        if (header.required) throw new Error(`${what} without its ${name} header`);
        continue;
      }
      const schema = this.locate([...headerAt, 'schema'], { schema: true });
      let typed = value;
      if (schema.node && schema.node.type === 'integer') {
        if (!/^-?[0-9]+$/.test(value)) throw new Error(`${what}: ${name} "${value}" is not an integer`);
        typed = Number(value);
      }
      this.assertValid(schema.at, typed, `${what}: header ${name}`);
    }

    const content = response.content;
    if (!content) return answer.body;
    const type = String(answer.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    if (!(type in content)) {
      throw new Error(`${what} as "${type}", the document says ${Object.keys(content).join(' or ')}`);
    }
    let body = answer.body;
    if (type === 'application/json') {
      try {
        body = JSON.parse(answer.body);
      } catch (e) {
        throw new Error(`${what} with a body that is not JSON: ${answer.body}`);
      }
    }
    const schema = this.locate([...at, 'content', type, 'schema'], { schema: true });
    if (schema.node !== undefined) this.assertValid(schema.at, body, `${what}: body`);
    return body;
  }

  // Every schema object the document holds where OpenAPI puts one: the
  // components' schemas, and each parameter's, header's and media type's.
  // Each as the list of member names that leads to it.
  allSchemas() {
    const out = [];
    const walk = (node, at) => {
      if (!node || typeof node !== 'object') return;
      if (Array.isArray(node)) {
        node.forEach((v, i) => walk(v, [...at, i]));
        return;
      }
      for (const [k, v] of Object.entries(node)) {
        if (k === 'schema' && v && typeof v === 'object') out.push([...at, k]);
        else walk(v, [...at, k]);
      }
    };
    walk(this.doc.paths, ['paths']);
    walk(this.doc.webhooks, ['webhooks']);
    const c = this.doc.components || {};
    for (const name of Object.keys(c.schemas || {})) out.push(['components', 'schemas', name]);
    for (const part of ['responses', 'headers', 'parameters']) walk(c[part], ['components', part]);
    return out;
  }
}

module.exports = { Contract, printedDocument, validateOpenApi, PRINTER };
