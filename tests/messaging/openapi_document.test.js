// The messaging listener's OpenAPI document as this build prints it, with
// no daemon: valid OpenAPI 3.1, every schema in it strict JSON Schema
// 2020-12, and the request schema stating the rules the listener enforces,
// so that a client validating against it sends what the listener reads.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { Contract, printedDocument, validateOpenApi } = require('./contract');

const text = printedDocument();
const doc = JSON.parse(text);

test('the document is valid OpenAPI 3.1 with the listener\'s routes and webhooks', async () => {
  const result = await validateOpenApi(doc);
  assert.ok(result.valid, JSON.stringify(result.errors, null, 2));
  assert.strictEqual(result.version, '3.1');
  assert.strictEqual(doc.openapi, '3.1.0');
  assert.deepStrictEqual(Object.keys(doc.paths).sort(),
    ['/cgi-bin/sendsms', '/v1/messages', '/v1/messages/{id}', '/v1/openapi.json']);
  assert.deepStrictEqual(Object.keys(doc.webhooks).sort(), ['mo', 'receipt']);

  // The validator does look: a response without its description, or a
  // parameter in a place OpenAPI 3.1 has not, is refused.
  const undescribed = structuredClone(doc);
  delete undescribed.components.responses.Invalid.description;
  assert.strictEqual((await validateOpenApi(undescribed)).valid, false);
  const misplaced = structuredClone(doc);
  misplaced.paths['/v1/messages'].post.parameters[0].in = 'body';
  assert.strictEqual((await validateOpenApi(misplaced)).valid, false);
});

test('every schema in the document compiles as strict JSON Schema 2020-12', () => {
  const contract = new Contract(doc);
  const found = contract.allSchemas();
  assert.ok(found.length > 20, `only ${found.length} schemas found`);
  for (const at of found) {
    assert.doesNotThrow(() => contract.validatorAt(at), `${at.join(' > ')}`);
  }
  // The OpenAPI validator leaves the schemas' insides to JSON Schema: this
  // is where a wrong type name or a misspelt keyword is caught.
  for (const [member, value] of [['type', 'record'], ['maxLenght', 3]]) {
    const broken = structuredClone(doc);
    broken.components.schemas.SentPart[member] = value;
    assert.throws(() => new Contract(broken).validatorAt(['components', 'schemas', 'SentPart']), undefined, member);
  }
});

test('the request schema allows what the listener reads and refuses what it refuses', () => {
  const contract = new Contract(doc);
  const base = { from: 'ACME', to: '447700900001', text: 'hello' };
  const many = Array.from({ length: 1000 }, (_, i) => String(447700000000 + i));
  const allowed = [
    base,
    { ...base, to: '+447700900001' },
    { ...base, to: many },
    { from: 'ACME', to: ['1'], hex: '00fFa0', encoding: 'binary' },
    { from: 'ACME', to: '1', hex: '' },
    { ...base, text: '', encoding: 'gsm7', receipt: 'final', validity_s: 604800, schedule_at: '2026-12-13T10:00:00Z',
      client_ref: 'r'.repeat(64), callback_url: 'https://example.com/cb?x=1' },
    { ...base, encoding: 'ucs2', receipt: 'failure', validity_s: 1, callback_url: 'http://example.com/' },
    { ...base, from: 'f'.repeat(20), encoding: 'latin1', receipt: 'none' },
  ];
  for (const body of allowed) {
    assert.ok(contract.requestAllowed(body), `should be allowed: ${JSON.stringify(body).slice(0, 200)}`);
  }
  const refused = [
    { to: '1', text: 'x' },
    { from: '', to: '1', text: 'x' },
    { ...base, from: 'f'.repeat(21) },
    { from: 'ACME', text: 'x' },
    { ...base, to: [] },
    { ...base, to: [...many, '1'] },
    { ...base, to: '44 77' },
    { ...base, to: '1'.repeat(21) },
    { ...base, to: [2] },
    { from: 'ACME', to: '1' },
    { ...base, hex: '00' },
    { from: 'ACME', to: '1', hex: '0' },
    { from: 'ACME', to: '1', hex: 'zz' },
    { from: 'ACME', to: '1', hex: '00', encoding: 'gsm7' },
    { ...base, encoding: 'binary' },
    { ...base, encoding: 'utf8' },
    { ...base, receipt: 'always' },
    { ...base, validity_s: 0 },
    { ...base, validity_s: 604801 },
    { ...base, validity_s: '60' },
    { ...base, schedule_at: '2026-12-13T10:00:00+01:00' },
    { ...base, schedule_at: '2026-12-13T10:00:00.5Z' },
    { ...base, client_ref: 'r'.repeat(65) },
    { ...base, callback_url: 'ftp://example.com/' },
    { ...base, colour: 'red' },
  ];
  for (const body of refused) {
    assert.ok(!contract.requestAllowed(body), `should be refused: ${JSON.stringify(body).slice(0, 200)}`);
  }
});

test('answers are checked against the document: statuses, headers and bodies', () => {
  const contract = new Contract(doc);
  const json = (status, body, headers = {}) => ({
    status, headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body),
  });
  const id = '0123456789abcdef0123456789abcdef';
  const sent = { id, parts: [{ to: '447700900001', part: 1, parts: 1, message_id: 'smsc-1', status: 0 }] };
  assert.deepStrictEqual(contract.checkAnswer('post', '/v1/messages', json(200, sent)), sent);
  const unauthorized = { error: 'unauthorized', reason: 'no credentials' };
  contract.checkAnswer('post', '/v1/messages', json(401, unauthorized, { 'www-authenticate': 'Basic realm="tandrel"' }));
  contract.checkAnswer('post', '/v1/messages', json(429, { error: 'throttled', reason: 'x' }, { 'retry-after': '1' }));
  contract.checkAnswer('post', '/v1/messages', json(400, { error: 'invalid', reason: 'x', member: 'to' }));
  contract.checkAnswer('get', '/v1/messages/{id}', json(200, {
    id, created_at: '2026-01-02T03:04:05Z', client_ref: 'r',
    parts: [{ to: '1', part: 1, parts: 2, message_id: null, status: 88, receipt: null },
      { to: '1', part: 2, parts: 2, message_id: 'm', status: 0,
        receipt: { state: 'DELIVRD', error: 0, done_at: '2026-01-02T03:04:09Z' } }],
  }));
  contract.checkAnswer('get', '/cgi-bin/sendsms',
    { status: 202, headers: { 'content-type': 'text/plain; charset=utf-8' }, body: '0: Accepted for delivery' });

  const wrong = [
    ['post', '/v1/messages', json(418, { error: 'teapot', reason: 'x' })],
    ['post', '/v1/messages', json(401, unauthorized)],
    ['post', '/v1/messages', json(401, unauthorized, { 'www-authenticate': 'Basic' })],
    ['post', '/v1/messages', json(429, { error: 'throttled', reason: 'x' }, { 'retry-after': 'soon' })],
    ['post', '/v1/messages', json(403, { error: 'invalid', reason: 'x' })],
    ['post', '/v1/messages', json(403, { error: 'forbidden', reason: 'x', member: 'to' })],
    ['post', '/v1/messages', json(200, { ...sent, id: 'ABC' })],
    ['post', '/v1/messages', json(200, { ...sent, extra: 1 })],
    ['post', '/v1/messages', { ...json(200, sent), headers: { 'content-type': 'text/plain' } }],
    ['get', '/v1/messages/{id}', json(200, { id, created_at: '2026-01-02 03:04:05', parts: [] })],
    ['get', '/cgi-bin/sendsms', { status: 202, headers: { 'content-type': 'text/plain' }, body: 'OK' }],
    ['get', '/cgi-bin/sendsms', { status: 400, headers: { 'content-type': 'text/plain' }, body: 'Bad' }],
  ];
  for (const [method, template, answer] of wrong) {
    assert.throws(() => contract.checkAnswer(method, template, answer), undefined,
      `should not match: ${answer.status} ${JSON.stringify(answer.headers)} ${answer.body}`);
  }
});

test('webhook bodies have schemas that a receiver can check', () => {
  const contract = new Contract(doc);
  const at = (hook) => ['webhooks', hook, 'post', 'requestBody', 'content', 'application/json', 'schema'];
  const receipt = {
    type: 'receipt', id: '0123456789abcdef0123456789abcdef', client_ref: 'order-7', from: 'ACME', to: '447700900001',
    state: 'DELIVRD', error: 0, parts: 2, submitted_at: '2026-01-02T03:04:05Z', done_at: '2026-01-02T03:04:09Z',
  };
  const mo = { type: 'mo', id: 'mo-1', from: '447700900001', to: '4412345', text: 'héllo', received_at: '2026-01-02T03:04:05Z' };
  const { node: receiptSchema, at: receiptAt } = contract.locate(at('receipt'), { schema: true });
  const { node: moSchema, at: moAt } = contract.locate(at('mo'), { schema: true });
  assert.ok(receiptSchema && moSchema);
  contract.assertValid(receiptAt, receipt, 'a receipt');
  contract.assertValid(moAt, mo, 'an MO');
  assert.ok(!contract.isValid(receiptAt, { ...receipt, state: 'DELIVERED' }));
  assert.ok(!contract.isValid(receiptAt, { ...receipt, type: 'mo' }));
  assert.ok(!contract.isValid(moAt, { ...mo, received_at: 'now' }));
  const signature = contract.locate(['webhooks', 'receipt', 'post', 'parameters', 0]);
  assert.strictEqual(signature.node.name, 'Tandrel-Signature');
  assert.ok(contract.isValid([...signature.at, 'schema'], `t=1700000000,v1=${'ab'.repeat(32)}`));
});
