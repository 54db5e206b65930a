// The messaging listener of the real daemon, spoken to by node's HTTP
// client, in front of the npm smpp package as the SMSC. Every answer is
// checked against the OpenAPI document the daemon serves (status, headers,
// body), and what reached the SMSC is taken apart octet by octet: the
// data_coding, the UDHI bit, the concatenation headers and the text put
// back together.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const http = require('node:http');
const smpp = require('smpp');
const h = require('../interop/harness');
const { Contract, printedDocument, validateOpenApi } = require('./contract');

// The SMSC: binds accepted, every submit_sm kept with its short_message
// octets and answered with the id "smsc-<n>".
const smscState = { binds: [], submits: [] };

function shortMessageOctets(pdu) {
  const sm = pdu.short_message;
  if (Buffer.isBuffer(sm)) return { udh: null, payload: sm };
  // The package splits off a user data header and decodes the rest by
  // data_coding; both are put back as they came on the wire.
  let udh = null;
  if (sm.udh && sm.udh.length) {
    const ies = Buffer.concat(sm.udh);
    udh = Buffer.concat([Buffer.from([ies.length]), ies]);
  }
  let payload = sm.message;
  if (!Buffer.isBuffer(payload)) {
    payload = payload === '' ? Buffer.alloc(0)
      : Buffer.from(smpp.filters.message.encode.call({ data_coding: pdu.data_coding }, payload));
  }
  return { udh, payload };
}

function smscBehaviour(session) {
  for (const bind of ['bind_transceiver', 'bind_transmitter']) {
    session.on(bind, (pdu) => {
      smscState.binds.push(pdu);
      session.send(pdu.response({ system_id: 'npmsmsc' }));
    });
  }
  session.on('enquire_link', (pdu) => session.send(pdu.response()));
  session.on('unbind', (pdu) => session.send(pdu.response()));
  session.on('submit_sm', (pdu) => {
    const entry = { pdu, ...shortMessageOctets(pdu), id: `smsc-${smscState.submits.length + 1}` };
    smscState.submits.push(entry);
    session.send(pdu.response({ message_id: entry.id }));
  });
}

let smsc;
let daemon;
let port;
// The document of this build; the first test checks the daemon serves it
// unchanged, so every other answer is checked against what it serves.
const contract = new Contract(JSON.parse(printedDocument()));

before(async () => {
  smsc = await h.startSMSC(smscBehaviour);
  port = await h.freePort();
  daemon = await h.startDaemon({
    base: { 'log.level': 'WARNING', 'messaging.port': port, 'messaging.address': '127.0.0.1' },
    targetsets: h.smscTargetSets(smsc.port),
    esme: [
      { systemid: 'web1', password: 'pw1', sharedtargetsetid: 'ts1', http_enabled: true },
      { systemid: 'web2', password: 'pw2', sharedtargetsetid: 'ts1' },
      { systemid: 'web3', password: 'pw3', sharedtargetsetid: 'ts1', http_enabled: true, tpslimit: 1 },
    ],
    'routes-mt': [],
  });
  try {
    await h.waitFor(() => smscState.binds.length > 0, 'the daemon to bind to the SMSC');
    await h.waitFor(async () => (await h.upstreamStatus(daemon))
      .some((e) => e.smsc_name === 'npmsmsc' && e.bind_state === 2), 'the upstream bind state');
    await h.waitFor(() => h.canConnect(port), 'the messaging port');
  } catch (e) {
    throw h.withDaemonOutput(e, daemon);
  }
});

after(async () => {
  if (daemon) await daemon.stop();
  if (smsc) await smsc.close();
});

// One request on a connection of its own; resolves with { status, headers,
// body } (the body as text) whatever the status.
function call({ method = 'GET', path, auth, headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const head = { ...headers };
    if (auth) head.authorization = 'Basic ' + Buffer.from(auth).toString('base64');
    let payload;
    if (body !== undefined) {
      payload = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
      if (!('content-type' in head)) head['content-type'] = 'application/json';
      head['content-length'] = payload.length;
    }
    const req = http.request({ host: '127.0.0.1', port, method, path, headers: head, agent: false, timeout: 60000 },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({
          status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8'),
        }));
        res.on('error', reject);
      });
    req.on('timeout', () => req.destroy(new Error(`no answer to ${method} ${path}`)));
    req.on('error', reject);
    req.end(payload);
  });
}

// A request whose answer must be one the document describes for the route
// `template`; resolves with the answer, its body parsed when JSON.
async function ask(template, options) {
  const method = (options.method || 'GET').toLowerCase();
  const answer = await call(options);
  try {
    return { ...answer, body: contract.checkAnswer(method, template, answer) };
  } catch (e) {
    throw h.withDaemonOutput(e, daemon);
  }
}

function postMessage(body, { auth = 'web1:pw1', headers } = {}) {
  return ask('/v1/messages', { method: 'POST', path: '/v1/messages', auth, headers, body });
}

// The concatenation header of a part: 05 00 03 reference total sequence.
function concatenation(submit) {
  const u = submit.udh;
  assert.ok(u, 'a user data header');
  assert.strictEqual(u.length, 6, `header ${u.toString('hex')}`);
  assert.deepStrictEqual([...u.subarray(0, 3)], [0x05, 0x00, 0x03], `header ${u.toString('hex')}`);
  return { ref: u[3], total: u[4], seq: u[5] };
}

// The submissions since `from`, in the order of their concatenation
// sequence; checks they are the parts of one message to `to`.
function partsOfOne(from, to) {
  const subs = smscState.submits.slice(from);
  assert.ok(subs.length >= 2, `${subs.length} submit_sm`);
  for (const s of subs) {
    assert.strictEqual(s.pdu.destination_addr, to);
    assert.ok(s.pdu.esm_class & 0x40, `esm_class 0x${s.pdu.esm_class.toString(16)} without UDHI`);
  }
  const headers = subs.map(concatenation);
  assert.ok(headers.every((c) => c.ref === headers[0].ref && c.total === subs.length), JSON.stringify(headers));
  const order = subs.map((s, i) => ({ s, c: headers[i] })).sort((a, b) => a.c.seq - b.c.seq);
  assert.deepStrictEqual(order.map((o) => o.c.seq), subs.map((_, i) => i + 1));
  return order.map((o) => o.s);
}

// The answer's parts are the submissions in order, each with the SMSC's id.
function assertAnsweredParts(answer, submits, to) {
  assert.strictEqual(answer.parts.length, submits.length, JSON.stringify(answer));
  answer.parts.forEach((p, i) => {
    assert.deepStrictEqual(p, { to, part: i + 1, parts: submits.length, message_id: submits[i].id, status: 0 });
  });
}

test('the daemon serves the document of this build, valid OpenAPI 3.1', async () => {
  const answer = await ask('/v1/openapi.json', { path: '/v1/openapi.json' });
  assert.strictEqual(answer.status, 200);
  assert.strictEqual(answer.body.openapi, '3.1.0');
  const served = await call({ path: '/v1/openapi.json' });
  assert.ok(served.body === printedDocument(), 'the served document is not the one this build prints');
  const result = await validateOpenApi(answer.body);
  assert.ok(result.valid, JSON.stringify(result.errors, null, 2));
  assert.strictEqual(result.version, '3.1');
});

test('a GSM text goes as one part with data_coding 0 and the SMSC\'s id comes back', async () => {
  const body = { from: 'ACME', to: '447700900001', text: 'hello' };
  assert.ok(contract.requestAllowed(body));
  const before = smscState.submits.length;
  const answer = await postMessage(body);
  assert.strictEqual(answer.status, 200);
  assert.strictEqual(smscState.submits.length, before + 1);
  const s = smscState.submits[before];
  assert.strictEqual(s.pdu.source_addr, 'ACME');
  assert.strictEqual(s.pdu.destination_addr, '447700900001');
  assert.strictEqual(s.pdu.data_coding, 0);
  assert.strictEqual(s.pdu.esm_class & 0x40, 0);
  assert.strictEqual(s.udh, null);
  assert.strictEqual(s.payload.toString('latin1'), 'hello');
  assert.ok(!('client_ref' in answer.body));
  assertAnsweredParts(answer.body, [s], '447700900001');
});

test('a text outside the GSM alphabet goes as UCS-2, split with concatenation headers', async () => {
  const text = 'héllo ☃ world '.repeat(6);  // 84 UTF-16 units: two parts of at most 67
  const before = smscState.submits.length;
  const answer = await postMessage({ from: 'ACME', to: '447700900002', text });
  assert.strictEqual(answer.status, 200);
  const parts = partsOfOne(before, '447700900002');
  assert.strictEqual(parts.length, 2);
  for (const p of parts) {
    assert.strictEqual(p.pdu.data_coding, 8);
    assert.ok(p.payload.length <= 134 && p.payload.length % 2 === 0, `${p.payload.length} octets`);
  }
  const whole = Buffer.from(Buffer.concat(parts.map((p) => p.payload))).swap16().toString('utf16le');
  assert.strictEqual(whole, text);
  assertAnsweredParts(answer.body, parts, '447700900002');
});

test('GSM extension characters stay in data_coding 0, two septets never split across parts', async () => {
  // The escape of "€" would fall on the last septet of the first part.
  const text = 'a'.repeat(152) + '€ prices [net] {gross} ' + 'b'.repeat(40) + ' €[]{}';
  const septets = [...text].reduce((n, c) => n + ('€[]{}'.includes(c) ? 2 : 1), 0);
  const before = smscState.submits.length;
  const answer = await postMessage({ from: 'ACME', to: '447700900003', text });
  assert.strictEqual(answer.status, 200);
  const parts = partsOfOne(before, '447700900003');
  for (const p of parts) {
    assert.strictEqual(p.pdu.data_coding, 0);
    assert.ok(p.payload.length <= 153, `${p.payload.length} septets in a part`);
    assert.notStrictEqual(p.payload[p.payload.length - 1], 0x1b, 'a part ends on an escape');
  }
  assert.strictEqual(parts[0].payload.length, 152);
  const payload = Buffer.concat(parts.map((p) => p.payload));
  assert.strictEqual(payload.length, septets);
  assert.strictEqual(smpp.gsmCoder.decode(payload, 0), text);
  assertAnsweredParts(answer.body, parts, '447700900003');
});

test('a list of recipients: a part for each, answered each; the message is there to read back', async () => {
  const to = ['447700900011', '447700900012', '447700900013'];
  const before = smscState.submits.length;
  const answer = await postMessage({ from: 'ACME', to, text: 'to three', client_ref: 'batch-3' });
  assert.strictEqual(answer.status, 200);
  assert.strictEqual(answer.body.client_ref, 'batch-3');
  const subs = smscState.submits.slice(before);
  assert.deepStrictEqual(subs.map((s) => s.pdu.destination_addr).sort(), to);
  assert.strictEqual(answer.body.parts.length, 3);
  for (const n of to) {
    const part = answer.body.parts.find((p) => p.to === n);
    const sub = subs.find((s) => s.pdu.destination_addr === n);
    assert.deepStrictEqual(part, { to: n, part: 1, parts: 1, message_id: sub.id, status: 0 });
    assert.strictEqual(sub.payload.toString('latin1'), 'to three');
  }

  const id = answer.body.id;
  const read = await ask('/v1/messages/{id}', { path: `/v1/messages/${id}`, auth: 'web1:pw1' });
  assert.strictEqual(read.status, 200);
  assert.strictEqual(read.body.id, id);
  assert.strictEqual(read.body.client_ref, 'batch-3');
  const created = Date.parse(read.body.created_at);
  assert.ok(Math.abs(created - Date.now()) < 24 * 3600 * 1000, read.body.created_at);
  const key = (p) => `${p.to}/${p.part}`;
  const sorted = (list) => [...list].sort((a, b) => key(a).localeCompare(key(b)));
  assert.deepStrictEqual(sorted(read.body.parts), sorted(answer.body.parts.map((p) => ({ ...p, receipt: null }))));

  // web2 is not enabled for HTTP; web3 is, but the message is web1's.
  const other = await ask('/v1/messages/{id}', { path: `/v1/messages/${id}`, auth: 'web2:pw2' });
  assert.strictEqual(other.status, 403);
  const notTheirs = await ask('/v1/messages/{id}', { path: `/v1/messages/${id}`, auth: 'web3:pw3' });
  assert.strictEqual(notTheirs.status, 404);
  const unknown = crypto.randomBytes(16).toString('hex');
  const missing = await ask('/v1/messages/{id}', { path: `/v1/messages/${unknown}`, auth: 'web1:pw1' });
  assert.strictEqual(missing.status, 404);
  assert.strictEqual(missing.body.error, 'not_found');
});

test('credentials: none, wrong or unknown is 401 with the Basic challenge, an ESME without HTTP is 403', async () => {
  const body = { from: 'ACME', to: '447700900004', text: 'not sent' };
  const before = smscState.submits.length;
  const none = await postMessage(body, { auth: null });
  assert.strictEqual(none.status, 401);
  assert.strictEqual(none.headers['www-authenticate'], 'Basic realm="tandrel"');
  assert.strictEqual(none.body.error, 'unauthorized');
  const wrong = await postMessage(body, { auth: 'web1:nope' });
  assert.strictEqual(wrong.status, 401);
  assert.strictEqual(wrong.body.error, 'unauthorized');
  // An unknown system_id answers as a wrong password does: the answer does
  // not tell which ESMEs exist.
  const unknown = await postMessage(body, { auth: 'nobody:pw1' });
  assert.strictEqual(unknown.status, 401);
  const disabled = await postMessage(body, { auth: 'web2:pw2' });
  assert.strictEqual(disabled.status, 403);
  assert.strictEqual(disabled.body.error, 'forbidden');
  assert.strictEqual(smscState.submits.length, before);
});

test('a body that does not read is 400 "invalid", naming the member at fault', async () => {
  const before = smscState.submits.length;
  const notJson = await ask('/v1/messages',
    { method: 'POST', path: '/v1/messages', auth: 'web1:pw1', body: '{"from": "ACME", "to": ' });
  assert.strictEqual(notJson.status, 400);
  assert.strictEqual(notJson.body.error, 'invalid');

  const unknown = { from: 'ACME', to: '447700900005', text: 'x', colour: 'red' };
  assert.ok(!contract.requestAllowed(unknown), 'the document refuses it too');
  const answer = await postMessage(unknown);
  assert.strictEqual(answer.status, 400);
  assert.strictEqual(answer.body.error, 'invalid');
  assert.strictEqual(answer.body.member, 'colour');
  assert.strictEqual(smscState.submits.length, before);
});

test('a body over 64 KiB is 413', async () => {
  const head = '{"from":"ACME","to":"447700900006","text":"';
  const tail = '"}';
  const body = head + 'a'.repeat(64 * 1024 + 1 - head.length - tail.length) + tail;
  assert.strictEqual(body.length, 64 * 1024 + 1);
  const before = smscState.submits.length;
  const answer = await ask('/v1/messages', { method: 'POST', path: '/v1/messages', auth: 'web1:pw1', body });
  assert.strictEqual(answer.status, 413);
  assert.strictEqual(answer.body.error, 'too_large');
  assert.strictEqual(smscState.submits.length, before);
});

test('a request repeated with its Idempotency-Key gets the same answer and is sent once', async () => {
  const headers = { 'Idempotency-Key': `order-${crypto.randomBytes(8).toString('hex')}` };
  const body = { from: 'ACME', to: '447700900007', text: 'once only', client_ref: 'order-1' };
  const before = smscState.submits.length;
  const first = await postMessage(body, { headers });
  assert.strictEqual(first.status, 200);
  assert.strictEqual(first.body.client_ref, 'order-1');
  const again = await postMessage(body, { headers });
  assert.strictEqual(again.status, first.status);
  assert.deepStrictEqual(again.body, first.body);
  assert.strictEqual(smscState.submits.length, before + 1);
  assert.strictEqual(first.body.parts[0].message_id, smscState.submits[before].id);
});

test('Kannel\'s sendsms: accepted as "0: Accepted for delivery", wrong password refused', async () => {
  const before = smscState.submits.length;
  const ok = await ask('/cgi-bin/sendsms',
    { path: '/cgi-bin/sendsms?username=web1&password=pw1&from=ACME&to=447700900002&text=hi' });
  assert.strictEqual(ok.status, 202);
  assert.strictEqual(ok.body, '0: Accepted for delivery');
  assert.match(ok.headers['content-type'], /^text\/plain/);
  await h.waitFor(() => smscState.submits.length > before, 'the sendsms message at the SMSC');
  const s = smscState.submits[before];
  assert.strictEqual(s.pdu.destination_addr, '447700900002');
  assert.strictEqual(s.pdu.source_addr, 'ACME');
  assert.strictEqual(s.pdu.data_coding, 0);
  assert.strictEqual(s.payload.toString('latin1'), 'hi');

  const refused = await ask('/cgi-bin/sendsms',
    { path: '/cgi-bin/sendsms?username=web1&password=wrong&from=ACME&to=447700900002&text=hi' });
  assert.strictEqual(refused.status, 403);
  assert.strictEqual(refused.body, 'Authorization failed for sendsms');
  assert.strictEqual(smscState.submits.length, before + 1);
});

test('over the ESME\'s tpslimit: 429 with Retry-After, and nothing of it reaches the SMSC', async () => {
  // Five at once against one message a second: they arrive well within a
  // second of each other however slow the machine, so some are over.
  const before = smscState.submits.length;
  const answers = await Promise.all(Array.from({ length: 5 }, (_, i) =>
    postMessage({ from: 'ACME', to: `44770090010${i}`, text: `burst ${i}` }, { auth: 'web3:pw3' })));
  const statuses = answers.map((a) => a.status);
  assert.ok(statuses.every((s) => s === 200 || s === 429), statuses.join(' '));
  const throttled = answers.filter((a) => a.status === 429);
  assert.ok(throttled.length >= 1, statuses.join(' '));
  for (const a of throttled) {
    assert.strictEqual(a.body.error, 'throttled');
    assert.ok(Number(a.headers['retry-after']) >= 1, a.headers['retry-after']);
  }
  const accepted = answers.filter((a) => a.status === 200).length;
  assert.strictEqual(smscState.submits.length - before, accepted);
});

// HTTPS on a listener of its own (messaging.tls_cert/tls_key), and one
// keep-alive connection carrying several requests, answered in order.
test('HTTPS with keep-alive: several messages on one TLS connection, answered in order', async () => {
  const fs = require('node:fs');
  const os = require('node:os');
  const path = require('node:path');
  const https = require('node:https');
  const { spawnSync } = require('node:child_process');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-certs-'));
  const made = spawnSync('/bin/sh', [path.resolve(__dirname, '../make_test_certs.sh'), dir], { encoding: 'utf8' });
  assert.strictEqual(made.status, 0, made.stderr);
  const tlsPort = await h.freePort();
  let secure;
  const agent = new https.Agent({ keepAlive: true, maxSockets: 1, ca: fs.readFileSync(path.join(dir, 'ca.pem')) });
  try {
    secure = await h.startDaemon({
      base: {
        'log.level': 'WARNING', 'messaging.port': tlsPort, 'messaging.address': '127.0.0.1',
        'messaging.tls_cert': path.join(dir, 'server.pem'), 'messaging.tls_key': path.join(dir, 'server.key'),
      },
      targetsets: [],
      esme: [{ systemid: 'web1', password: 'pw1', sharedtargetsetid: 'INTERNAL_SMSC_SIM', http_enabled: true }],
      'routes-mt': [],
    });
    await h.waitFor(() => h.canConnect(tlsPort), 'the messaging port');
    const sockets = new Set();
    const send = (i) => new Promise((resolve, reject) => {
      const payload = Buffer.from(JSON.stringify({ from: 'ACME', to: `4477009002${i}`, text: `secure ${i}` }));
      const req = https.request({
        host: '127.0.0.1', port: tlsPort, method: 'POST', path: '/v1/messages', agent, servername: 'localhost',
        timeout: 20000,
        headers: {
          authorization: 'Basic ' + Buffer.from('web1:pw1').toString('base64'),
          'content-type': 'application/json', 'content-length': payload.length,
        },
      }, (res) => {
        sockets.add(res.socket);
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
          body: Buffer.concat(chunks).toString('utf8') }));
      });
      req.on('timeout', () => req.destroy(new Error('no answer over HTTPS')));
      req.on('error', reject);
      req.end(payload);
    });
    for (let i = 0; i < 5; i += 1) {
      const answer = await send(i);
      const body = contract.checkAnswer('post', '/v1/messages', answer);
      assert.strictEqual(answer.status, 200, answer.body);
      assert.strictEqual(body.parts[0].to, `4477009002${i}`);
    }
    assert.strictEqual(sockets.size, 1, 'the five requests shared one connection');
    // Plain HTTP on the HTTPS port is not served.
    await assert.rejects(new Promise((resolve, reject) => {
      const req = http.request({ host: '127.0.0.1', port: tlsPort, method: 'GET', path: '/v1/openapi.json',
        agent: false, timeout: 5000 }, (res) => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
      req.on('timeout', () => req.destroy(new Error('no answer')));
      req.on('error', reject);
      req.end();
    }));
  } catch (e) {
    throw h.withDaemonOutput(e, secure);
  } finally {
    agent.destroy();
    if (secure) await secure.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
