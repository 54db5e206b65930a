// Receipts and MO as signed webhook calls, from the real daemon in front of
// the npm smpp package as the SMSC, to receivers written here with node's
// HTTP server: a message's one receipt call to its callback_url, every
// receipt and MO of an ESME with "delivery": "webhook", retries that never
// give up, 410, kill -9 in the middle of the retries, dead letters and
// their replay, and sendsms's dlr-url. Every event body is checked against
// the OpenAPI document's webhook schemas, and every signature by the
// three lines the README shows.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert');
const crypto = require('node:crypto');
const http = require('node:http');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('../interop/harness');
const { Contract, printedDocument } = require('./contract');

const contract = new Contract(JSON.parse(printedDocument()));
const CLIENT_ID = 'ops';
const CLIENT_SECRET = 'ops-secret';

// The SMSC: answers every submit_sm with "smsc-<n>", keeps its sessions so
// a test can send deliver_sm (receipts, MO) to the daemon.
function startSmsc() {
  const state = { submits: [], sessions: [] };
  return h.startSMSC((session) => {
    for (const bind of ['bind_transceiver', 'bind_receiver', 'bind_transmitter']) {
      session.on(bind, (pdu) => {
        // Receipts and MO go where the daemon reads them.
        if (bind !== 'bind_transmitter') state.sessions.push(session);
        session.send(pdu.response({ system_id: 'npmsmsc' }));
      });
    }
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => session.send(pdu.response()));
    session.on('submit_sm', (pdu) => {
      state.submits.push(pdu);
      session.send(pdu.response({ message_id: `smsc-${state.submits.length}` }));
    });
    session.on('close', () => { state.sessions = state.sessions.filter((s) => s !== session); });
  }).then((smsc) => Object.assign(smsc, { state }));
}

// A deliver_sm from the SMSC to the daemon; resolves with its answer.
function deliver(smsc, fields) {
  const session = smsc.state.sessions[smsc.state.sessions.length - 1];
  assert.ok(session, 'the daemon is bound to the SMSC');
  return h.request(session, 'deliver_sm', fields);
}

function receiptFields(submit, stat = 'DELIVRD') {
  const id = submit.message_id || submit.id;
  return {
    source_addr_ton: 1, source_addr_npi: 1, source_addr: submit.destination_addr,
    dest_addr_ton: 1, dest_addr_npi: 1, destination_addr: submit.source_addr,
    esm_class: 0x04,
    short_message: `id:${id} sub:001 dlvrd:001 submit date:2612131000 done date:2612131001 stat:${stat} err:000 text:`,
  };
}

// A receiver: answers each call with the next status of `plan` (then
// 200), keeps every call with its method, URL, headers and body.
async function startReceiver() {
  const receiver = { calls: [], plans: new Map() };
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const call = { method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString('utf8') };
      receiver.calls.push(call);
      const route = req.url.split('?')[0];
      const plan = receiver.plans.get(route) || [];
      const status = plan.length ? plan.shift() : 200;
      res.writeHead(status, { 'content-type': 'text/plain' });
      res.end('ok');
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  receiver.port = server.address().port;
  receiver.url = (route) => `http://127.0.0.1:${receiver.port}${route}`;
  receiver.at = (route) => receiver.calls.filter((c) => c.url.split('?')[0] === route);
  receiver.close = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
  return receiver;
}

// The check a receiver makes, as the README shows it.
function signatureValid(secret, call) {
  const [t, v1] = call.headers['tandrel-signature'].split(',').map((p) => p.split('=')[1]);
  const mac = crypto.createHmac('sha256', secret).update(`${t}.${call.body}`).digest('hex');
  return crypto.timingSafeEqual(Buffer.from(mac), Buffer.from(v1));
}

function eventOf(call, schema) {
  const body = JSON.parse(call.body);
  contract.assertValid(['components', 'schemas', schema], body, `the ${schema} body`);
  return body;
}

function httpCall(port, { method = 'GET', urlPath, headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    const head = { ...headers };
    if (payload) head['content-length'] = payload.length;
    const req = http.request({ host: '127.0.0.1', port, method, path: urlPath, headers: head, agent: false, timeout: 20000 },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      });
    req.on('timeout', () => req.destroy(new Error(`no answer to ${method} ${urlPath}`)));
    req.on('error', reject);
    req.end(payload);
  });
}

async function apiToken(daemon) {
  const form = `grant_type=client_credentials&scope=api&client_id=${CLIENT_ID}&client_secret=${CLIENT_SECRET}`;
  const res = await httpCall(daemon.apiPort, {
    method: 'POST', urlPath: '/oauth2/v1/token',
    headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: form,
  });
  assert.strictEqual(res.status, 200, 'token endpoint');
  return JSON.parse(res.body).access_token;
}

function configOf(smsc, receiver, messagingPort, extraBase = {}) {
  return {
    base: {
      'log.level': 'WARNING', 'messaging.port': messagingPort, 'messaging.address': '127.0.0.1',
      'messaging.allow_private_callbacks': true, 'auth.client_id': CLIENT_ID, 'auth.client_secret': CLIENT_SECRET,
      ...extraBase,
    },
    targetsets: h.smscTargetSets(smsc.port),
    esme: [
      { systemid: 'web1', password: 'pw1', sharedtargetsetid: 'ts1', http_enabled: true, webhook_secret: 'cb-secret' },
      {
        systemid: 'hook1', password: 'pw2', sharedtargetsetid: 'ts1', http_enabled: true, delivery: 'webhook',
        webhook_url: receiver.url('/hook1'), webhook_secret: 'hook-secret', inboundmo: ['447700900100'],
      },
      {
        systemid: 'hook2', password: 'pw3', sharedtargetsetid: 'ts1', delivery: 'webhook',
        webhook_url: receiver.url('/hook2'), inboundmo: ['447700900200'],
      },
    ],
    'routes-mt': [],
  };
}

async function ready(daemon, smsc, messagingPort) {
  try {
    await h.waitFor(() => smsc.state.sessions.length > 0, 'the daemon to bind to the SMSC');
    await h.waitFor(async () => (await h.upstreamStatus(daemon))
      .some((e) => e.smsc_name === 'npmsmsc' && e.bind_state === 2), 'the upstream bind state');
    await h.waitFor(() => h.canConnect(messagingPort), 'the messaging port');
  } catch (e) {
    throw h.withDaemonOutput(e, daemon);
  }
}

let smsc;
let receiver;
let daemon;
let messagingPort;

before(async () => {
  smsc = await startSmsc();
  receiver = await startReceiver();
  messagingPort = await h.freePort();
  daemon = await h.startDaemon(configOf(smsc, receiver, messagingPort));
  await ready(daemon, smsc, messagingPort);
});

after(async () => {
  if (daemon) await daemon.stop();
  if (smsc) await smsc.close();
  if (receiver) await receiver.close();
});

function send(body, auth = 'web1:pw1', port = messagingPort) {
  return httpCall(port, {
    method: 'POST', urlPath: '/v1/messages', body,
    headers: { authorization: 'Basic ' + Buffer.from(auth).toString('base64'), 'content-type': 'application/json' },
  });
}

test('a long message gets one receipt call, signed, once every part has its receipt', async () => {
  const text = 'Ünïcödé ☃ '.repeat(10);  // UCS-2, two parts
  const before = smsc.state.submits.length;
  const answer = await send({
    from: '+447700900001', to: '+447700900002', text, receipt: 'final', client_ref: 'order-7',
    callback_url: receiver.url('/cb1'),
  });
  assert.strictEqual(answer.status, 200, answer.body);
  const sent = JSON.parse(answer.body);
  assert.strictEqual(sent.parts.length, 2);
  const submits = smsc.state.submits.slice(before);
  assert.strictEqual(submits.length, 2);

  const withIds = submits.map((s, i) => ({ ...s, message_id: sent.parts[i].message_id }));
  assert.strictEqual((await deliver(smsc, receiptFields(withIds[0]))).command_status, 0);
  // The first part's receipt alone calls nobody.
  await new Promise((r) => setTimeout(r, 500));
  assert.strictEqual(receiver.at('/cb1').length, 0, 'no call before the last part');
  assert.strictEqual((await deliver(smsc, receiptFields(withIds[1]))).command_status, 0);
  await h.waitFor(() => receiver.at('/cb1').length === 1, 'the receipt call');
  await new Promise((r) => setTimeout(r, 300));
  assert.strictEqual(receiver.at('/cb1').length, 1, 'one call per message');
  const call = receiver.at('/cb1')[0];
  assert.strictEqual(call.method, 'POST');
  assert.ok(signatureValid('cb-secret', call), 'the signature checks');
  const event = eventOf(call, 'ReceiptEvent');
  assert.deepStrictEqual(
    { type: event.type, id: event.id, to: event.to, state: event.state, parts: event.parts, client_ref: event.client_ref },
    { type: 'receipt', id: sent.id, to: '+447700900002', state: 'DELIVRD', parts: 2, client_ref: 'order-7' });

  // The message read back has both receipts.
  const read = await httpCall(messagingPort, {
    urlPath: `/v1/messages/${sent.id}`, headers: { authorization: 'Basic ' + Buffer.from('web1:pw1').toString('base64') },
  });
  const back = contract.checkAnswer('get', '/v1/messages/{id}', read);
  assert.deepStrictEqual(back.parts.map((p) => p.receipt.state), ['DELIVRD', 'DELIVRD']);
});

test('delivery by webhook: an MO as UTF-8 through four failures, kept and retried until the receiver takes it', async () => {
  // Four failures of different kinds, more than the three tries others
  // give up after; attempts 1 s, 2 s, 4 s, 8 s apart.
  receiver.plans.set('/hook1', [500, 503, 404, 500]);
  const mo = {
    source_addr_ton: 1, source_addr_npi: 1, source_addr: '447700900555',
    dest_addr_ton: 1, dest_addr_npi: 1, destination_addr: '447700900100',
    data_coding: 8, short_message: { message: 'Grüße ☃ 🎉' },
  };
  assert.strictEqual((await deliver(smsc, mo)).command_status, 0);
  await h.waitFor(() => receiver.at('/hook1').length >= 5, 'the fifth attempt', 30000);
  const calls = receiver.at('/hook1');
  assert.strictEqual(calls.length, 5);
  for (const call of calls) {
    assert.ok(signatureValid('hook-secret', call), 'every attempt is signed');
    assert.strictEqual(call.body, calls[0].body, 'the same event each time');
  }
  const event = eventOf(calls[0], 'MoEvent');
  assert.deepStrictEqual({ type: event.type, from: event.from, to: event.to, text: event.text },
    { type: 'mo', from: '+447700900555', to: '+447700900100', text: 'Grüße ☃ 🎉' });
  await h.waitFor(async () => await h.metric(daemon, 'tandrel_webhookDelivered_ESME{esme="hook1"}') === 1,
    'one delivery counted');
  assert.strictEqual(await h.metric(daemon, 'tandrel_webhookRetried_ESME{esme="hook1"}'), 4);
  assert.strictEqual(await h.metric(daemon, 'tandrel_webhookQueue_ESME{esme="hook1"}'), 0);
});

test('delivery by webhook: a receipt answered 410 is dropped and never called again; an unsigned ESME sends no signature', async () => {
  receiver.plans.set('/hook2', [410]);
  // A receipt of a message sent by hook2 over SMPP.
  const esme = await h.connect(daemon.smppPort);
  await h.request(esme, 'bind_transmitter', { system_id: 'hook2', password: 'pw3' });
  const resp = await h.request(esme, 'submit_sm', {
    source_addr: '447700900200', destination_addr: '447700900004', short_message: 'x', registered_delivery: 1,
  });
  esme.close();
  assert.strictEqual(resp.command_status, 0);
  assert.strictEqual((await deliver(smsc, receiptFields({ ...resp, destination_addr: '447700900004', source_addr: '447700900200' }, 'UNDELIV'))).command_status, 0);
  await h.waitFor(() => receiver.at('/hook2').length === 1, 'the receipt call');
  await new Promise((r) => setTimeout(r, 2500));
  assert.strictEqual(receiver.at('/hook2').length, 1, 'not called again after 410');
  const call = receiver.at('/hook2')[0];
  assert.strictEqual(call.headers['tandrel-signature'], undefined);
  const event = eventOf(call, 'ReceiptEvent');
  assert.deepStrictEqual({ id: event.id, state: event.state, to: event.to, from: event.from },
    { id: resp.message_id, state: 'UNDELIV', to: '+447700900004', from: '+447700900200' });
});

test('sendsms: the dlr-url is called with its escapes filled once the receipt comes', async () => {
  const dlr = receiver.url('/dlr') + '?type=%d&id=%I&to=%P&from=%p&answer=%A';
  const query = new URLSearchParams({
    username: 'web1', password: 'pw1', from: 'ACME', to: '447700900009', text: 'hi', 'dlr-mask': '3', 'dlr-url': dlr,
  });
  const before = smsc.state.submits.length;
  const answer = await httpCall(messagingPort, { urlPath: `/cgi-bin/sendsms?${query}` });
  assert.strictEqual(answer.status, 202, answer.body);
  await h.waitFor(() => smsc.state.submits.length > before, 'the message at the SMSC');
  const submit = smsc.state.submits[before];
  assert.strictEqual((await deliver(smsc, receiptFields({ ...submit, message_id: `smsc-${before + 1}` }))).command_status, 0);
  await h.waitFor(() => receiver.at('/dlr').length === 1, 'the dlr-url call');
  const call = receiver.at('/dlr')[0];
  assert.strictEqual(call.method, 'GET');
  const params = new URL(call.url, 'http://x').searchParams;
  assert.strictEqual(params.get('type'), '1');
  assert.strictEqual(params.get('to'), '447700900009');
  assert.strictEqual(params.get('from'), 'ACME');
  assert.match(params.get('id'), /^[0-9a-f]{32}$/);
  assert.match(params.get('answer'), /stat:DELIVRD/);
});

test('a callback_url on a private address is refused unless allowed; a webhook_url there is a load error', async () => {
  // This daemon allows private callbacks; the check itself, without it:
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-webhook-check-'));
  try {
    const config = configOf(smsc, receiver, messagingPort, { 'messaging.allow_private_callbacks': false });
    fs.writeFileSync(path.join(dir, 'tandrel.conf'), JSON.stringify(config));
    const checked = spawnSync(h.EXE, ['check'], { cwd: dir, encoding: 'utf8' });
    assert.notStrictEqual(checked.status, 0, 'check refuses the configuration');
    assert.match(checked.stdout + checked.stderr, /webhook_url of ESME hook1: .*private/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
  const refused = await send({ from: '+1', to: '+447700900002', text: 'hi', callback_url: 'ftp://example.com/x' });
  assert.strictEqual(refused.status, 400);
  assert.strictEqual(JSON.parse(refused.body).member, 'callback_url');
});

// kill -9 while a call is being retried, then dead letters and their
// replay, on a daemon of its own with a short deliver.ttl.
test('kill -9 during the retries: the call is made after the restart, a message\'s receipts are gathered across it; past deliver.ttl a call is dead until replayed', async () => {
  const port2 = await h.freePort();
  const own = await h.startDaemon(configOf(smsc, receiver, port2, { 'deliver.ttl': 10 }));
  let child = null;
  try {
    await h.waitFor(async () => (await h.upstreamStatus(own))
      .some((e) => e.smsc_name === 'npmsmsc' && e.bind_state === 2), 'the upstream bind state');
    receiver.plans.set('/hook1', [500, 500, 500, 500, 500, 500, 500, 500]);
    const seen = receiver.at('/hook1').length;
    const mo = {
      source_addr_ton: 1, source_addr_npi: 1, source_addr: '447700900777',
      dest_addr_ton: 1, dest_addr_npi: 1, destination_addr: '447700900100', short_message: 'before the crash',
    };
    assert.strictEqual((await deliver(smsc, mo)).command_status, 0);
    // And a message of two parts with a callback_url, one part's receipt in.
    await h.waitFor(() => h.canConnect(port2), 'the messaging port');
    const twoParts = await send({
      from: '+447700900001', to: '+447700900002', text: '☃'.repeat(80), receipt: 'final',
      callback_url: receiver.url('/cb-restart'),
    }, 'web1:pw1', port2);
    assert.strictEqual(twoParts.status, 200, twoParts.body);
    const sentParts = JSON.parse(twoParts.body).parts;
    const receiptOf = (p) => receiptFields({ message_id: p.message_id, destination_addr: '447700900002', source_addr: '447700900001' });
    assert.strictEqual((await deliver(smsc, receiptOf(sentParts[0]))).command_status, 0);
    await h.waitFor(() => receiver.at('/hook1').length >= seen + 2, 'two failed attempts');
    own.signal('SIGKILL');
    await h.waitFor(async () => !(await h.canConnect(own.smppPort)), 'the daemon gone');
    receiver.plans.set('/hook1', []);
    const before = receiver.at('/hook1').length;
    child = spawn(h.EXE, [], { cwd: own.dir, stdio: 'ignore' });
    await h.waitFor(() => receiver.at('/hook1').slice(before).some((c) => JSON.parse(c.body).text === 'before the crash'),
      'the call after the restart', 15000);

    await h.waitFor(async () => (await h.upstreamStatus(own))
      .some((e) => e.smsc_name === 'npmsmsc' && e.bind_state === 2), 'the upstream bind after the restart');
    await h.waitFor(() => smsc.state.sessions.length === 2, 'both daemons bound');
    // The message's other part: its one call comes, the first part's
    // receipt remembered across the crash.
    await h.waitFor(() => h.canConnect(port2), 'the messaging port after the restart');
    assert.strictEqual(receiver.at('/cb-restart').length, 0);
    assert.strictEqual((await deliver(smsc, receiptOf(sentParts[1]))).command_status, 0);
    await h.waitFor(() => receiver.at('/cb-restart').length === 1, 'the receipt call after the restart');
    const restartEvent = eventOf(receiver.at('/cb-restart')[0], 'ReceiptEvent');
    assert.deepStrictEqual({ state: restartEvent.state, parts: restartEvent.parts }, { state: 'DELIVRD', parts: 2 });

    // Now a receiver that never takes it: dead once its next attempt would
    // fall after deliver.ttl (10 s): after the attempt at 7 s.
    receiver.plans.set('/hook2', Array(100).fill(500));
    assert.strictEqual((await deliver(smsc, {
      source_addr_ton: 1, source_addr_npi: 1, source_addr: '447700900888',
      dest_addr_ton: 1, dest_addr_npi: 1, destination_addr: '447700900200', short_message: 'nobody takes me',
    })).command_status, 0);
    const token = await apiToken(own);
    const auth = { authorization: `Bearer ${token}` };
    let dead = [];
    await h.waitFor(async () => {
      const res = await httpCall(own.apiPort, { urlPath: '/webhooks/dead?esme=hook2', headers: auth });
      dead = JSON.parse(res.body).dead;
      return dead.length === 1;
    }, 'the dead letter', 30000);
    assert.strictEqual(dead[0].esme, 'hook2');
    assert.strictEqual(dead[0].url, receiver.url('/hook2'));
    assert.strictEqual(dead[0].body.text, 'nobody takes me');
    const unauthorised = await httpCall(own.apiPort, { urlPath: '/webhooks/dead' });
    assert.strictEqual(unauthorised.status, 401);

    receiver.plans.set('/hook2', []);
    const calls = receiver.at('/hook2').length;
    const replay = await httpCall(own.apiPort, {
      method: 'POST', urlPath: '/webhooks/replay', headers: { ...auth, 'content-type': 'application/json' },
      body: { esme: 'hook2' },
    });
    assert.strictEqual(replay.status, 200);
    assert.strictEqual(JSON.parse(replay.body).replayed, 1);
    await h.waitFor(() => receiver.at('/hook2').slice(calls).some((c) => JSON.parse(c.body).text === 'nobody takes me'),
      'the replayed call');
    const after = await httpCall(own.apiPort, { urlPath: '/webhooks/dead', headers: auth });
    assert.deepStrictEqual(JSON.parse(after.body).dead, []);
  } catch (e) {
    throw h.withDaemonOutput(e, own);
  } finally {
    if (child) {
      child.kill('SIGTERM');
      await new Promise((r) => child.on('exit', r));
    }
    await own.stop();
  }
});
