// The daemon's transports with peers written by someone else (the npm smpp
// package and node's own HTTP and TLS stacks): IPv6 on the loopback for
// binds, submissions, receipts, the REST API and targets, with IPv6
// addresses in the whitelist and in "allowedips"; SMPP over TLS towards the
// ESME and towards the SMSC, with certificates made for the run.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const h = require('./harness');

// Fresh certificates (tests/make_test_certs.sh) in a directory of their own.
function makeCerts() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-certs-'));
  const r = spawnSync('/bin/sh', [path.resolve(__dirname, '../make_test_certs.sh'), dir], { encoding: 'utf8' });
  assert.strictEqual(r.status, 0, `make_test_certs.sh: ${r.stderr}`);
  const file = (name) => path.join(dir, name);
  return { dir, file, read: (name) => fs.readFileSync(file(name)), remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

function relayConfig(smscHost, smscPort, targetExtra = {}) {
  return {
    targetsets: [{
      id: 'up', name: 'up', submits_enabled: true,
      targets: [Object.assign({
        name: 'npmsmsc', host: smscHost, port: smscPort, bindqty: 1, systemid: 'tandrel',
        password: 'uppw', systemtype: '', weight: 1, admindown: false,
      }, targetExtra)],
    }],
    esme: [
      { systemid: 'alpha', password: 'pw1', sharedtargetsetid: 'up', allowedips: ['0:0:0:0:0:0:0:1'] },
      { systemid: 'beta', password: 'pw2', sharedtargetsetid: 'up', allowedips: ['127.0.0.1'] },
    ],
    'routes-mt': [],
  };
}

// Submits with a receipt requested through `esme`, answers the receipt from
// the SMSC side and checks that it reaches the ESME.
async function submitAndReceipt(esme, upstream, state) {
  const delivered = h.collect(esme, 'deliver_sm');
  const resp = await h.request(esme, 'submit_sm', {
    source_addr: 'ACME', destination_addr: '447700900123', short_message: 'over the wire',
    registered_delivery: 1,
  });
  assert.strictEqual(resp.command_status, 0);
  assert.strictEqual(resp.message_id, `npm-${state.submits.length}`);
  assert.strictEqual(h.messageText(state.submits[state.submits.length - 1]), 'over the wire');
  const id = resp.message_id;
  const text = `id:${id} sub:001 dlvrd:001 submit date:2601011200 done date:2601011201 stat:DELIVRD err:000 text:over the wire`;
  const answer = await h.request(upstream, 'deliver_sm', {
    source_addr: '447700900123', destination_addr: 'ACME', esm_class: 0x04,
    short_message: text, receipted_message_id: id, message_state: 2,
  });
  assert.strictEqual(answer.command_status, 0);
  await delivered.wait(1);
  assert.strictEqual(delivered.pdus[0].receipted_message_id, id);
  assert.strictEqual(h.messageText(delivered.pdus[0]), text);
}

test('IPv6: binds, submissions, receipts, REST and the target on [::1]; IPv4 clients still reach the dual-stack listener', async (t) => {
  if (!(await h.hasIPv6Loopback())) {
    t.skip('no IPv6 on the loopback interface (::1 cannot be bound)');
    return;
  }
  const state = { binds: [], submits: [] };
  const smsc = await h.startSMSC(h.smscBehaviour(state), { host: '::1' });
  let daemon;
  const sessions = [];
  try {
    const config = relayConfig('::1', smsc.port);
    // The SMPP listener keeps its default ("::"): both families on one port.
    config.base = { 'api.address': '::1', ipwhitelistonly: true, 'smpp.trusted_networks': [] };
    daemon = await h.startDaemon(config, {
      files: { 'ipwhitelist.conf': '0:0::1\n127.0.0.1\n' }, host: '::1',
    });
    // The REST API answers on [::1] and reports the upstream bind over IPv6.
    await h.waitFor(async () => (await h.upstreamStatus(daemon))
      .some((e) => e.smsc_name === 'npmsmsc' && e.bind_state === 2), 'the upstream bind over IPv6');
    assert.strictEqual(state.binds[0].system_id, 'tandrel');

    const alpha = await h.bindSession(daemon.smppPort, 'transceiver', 'alpha', 'pw1', {}, { host: '::1' });
    sessions.push(alpha.session);
    assert.strictEqual(alpha.resp.command_status, 0, 'alpha binds from ::1 (allowedips in another text form)');
    await submitAndReceipt(alpha.session, smsc.sessions[0], state);

    // allowedips: beta may bind from 127.0.0.1 only.
    const beta6 = await h.bindSession(daemon.smppPort, 'transceiver', 'beta', 'pw2', {}, { host: '::1' });
    sessions.push(beta6.session);
    assert.notStrictEqual(beta6.resp.command_status, 0, 'beta refused over IPv6');
    const beta4 = await h.bindSession(daemon.smppPort, 'transceiver', 'beta', 'pw2', {}, { host: '127.0.0.1' });
    sessions.push(beta4.session);
    assert.strictEqual(beta4.resp.command_status, 0, 'beta binds over IPv4 on the same listener');

    // The daemon's output reaches us on its own pipe, maybe after the answers.
    for (const line of [/Binding attempt rejected\. IP address ::1 not in allowed IPs for ESME beta/,
      /Connection from whitelisted IP - do not block \[::1\]/,
      /Connection from whitelisted IP - do not block \[127\.0\.0\.1\]/]) {
      await h.waitFor(() => line.test(daemon.output()), String(line));
    }
    assert.doesNotMatch(daemon.output(), /::ffff:/, 'IPv4 peers are shown as plain IPv4');
  } catch (e) {
    throw h.withDaemonOutput(e, daemon);
  } finally {
    for (const s of sessions) s.destroy();
    if (daemon) await daemon.stop();
    await smsc.close();
  }
});

test('IPv6: an address outside the whitelist is refused when only whitelisted addresses are admitted', async (t) => {
  if (!(await h.hasIPv6Loopback())) {
    t.skip('no IPv6 on the loopback interface (::1 cannot be bound)');
    return;
  }
  let daemon;
  try {
    daemon = await h.startDaemon({
      base: { ipwhitelistonly: true, 'smpp.trusted_networks': [] },
      targetsets: [], esme: [], 'routes-mt': [],
    }, { files: { 'ipwhitelist.conf': '127.0.0.1\n' } });
    const s = await h.connect(daemon.smppPort, { host: '::1' });
    await h.closed(s);
    await h.waitFor(() => /IP not in whitelist\. REJECTING connection - \d+ \[::1\]/.test(daemon.output()),
      'the refusal of ::1');
  } catch (e) {
    throw h.withDaemonOutput(e, daemon);
  } finally {
    if (daemon) await daemon.stop();
  }
});

// The TLS port opens just after the plain one; its log line says when
// (probing it with a connection would count as one that never binds).
function tlsListening(daemon) {
  return h.waitFor(() => daemon.output().includes(`Listening for SMPP over TLS on port ${daemon.tlsPort} `),
    'the TLS port');
}

// Runs body with a TLS SMSC (the package's server with our test certificate)
// and a daemon whose plain and TLS SMPP ports are both open.
async function withTlsRelay(certs, { targetExtra = {}, base = {}, smscCert = 'server' } = {}, body) {
  const state = { binds: [], submits: [] };
  const smsc = await h.startSMSC(h.smscBehaviour(state), {
    tls: { key: certs.read(`${smscCert}.key`), cert: certs.read(`${smscCert}.pem`) },
  });
  let daemon;
  const sessions = [];
  try {
    const config = relayConfig('127.0.0.1', smsc.port,
      Object.assign({ tls: true, tls_ca: certs.file('ca.pem') }, targetExtra));
    config.esme[0].allowedips = [];
    config.base = Object.assign({
      'smpp.tls_port': await h.freePort(),
      'smpp.tls_cert': certs.file('server.pem'),
      'smpp.tls_key': certs.file('server.key'),
    }, base);
    daemon = await h.startDaemon(config);
    daemon.tlsPort = config.base['smpp.tls_port'];
    await tlsListening(daemon);
    await body({ daemon, smsc, state, sessions });
  } catch (e) {
    throw h.withDaemonOutput(e, daemon);
  } finally {
    for (const s of sessions) s.destroy();
    if (daemon) await daemon.stop();
    await smsc.close();
  }
}

const upstreamBound = (daemon) => async () => (await h.upstreamStatus(daemon))
  .some((e) => e.smsc_name === 'npmsmsc' && e.bind_state === 2);

test('TLS: an ESME binds, submits and receives its receipt over TLS, relayed to an SMSC over TLS', async () => {
  const certs = makeCerts();
  try {
    await withTlsRelay(certs, {}, async ({ daemon, smsc, state, sessions }) => {
      await h.waitFor(upstreamBound(daemon), 'the upstream bind over TLS');
      assert.strictEqual(state.binds[0].password, 'uppw');
      const tlsOptions = { ca: certs.read('ca.pem'), servername: 'localhost' };
      const b = await h.bindSession(daemon.tlsPort, 'transceiver', 'alpha', 'pw1', {},
        { host: '127.0.0.1', tls: tlsOptions });
      sessions.push(b.session);
      assert.strictEqual(b.resp.command_status, 0);
      await submitAndReceipt(b.session, smsc.sessions[0], state);
      // The plain port still serves plain SMPP beside it.
      const plain = await h.bindSession(daemon.smppPort, 'transceiver', 'alpha', 'pw1');
      sessions.push(plain.session);
      assert.strictEqual(plain.resp.command_status, 0);
      for (const line of [/TLS established with 127\.0\.0\.1:\d+ \(TLSv1\.[23] /,
        /TLS established npmsmsc 0x[0-9a-f]+ \(127\.0\.0\.1:\d+\) TLSv1\.[23] /]) {
        await h.waitFor(() => line.test(daemon.output()), String(line));
      }
    });
  } finally {
    certs.remove();
  }
});

test('TLS: an SMSC certificate that does not verify is a failed connect, retried with back-off', async () => {
  const certs = makeCerts();
  try {
    await withTlsRelay(certs, { smscCert: 'selfsigned' }, async ({ daemon, state }) => {
      await h.waitFor(() => /Unable to connect npmsmsc 0x[0-9a-f]+ \(127\.0\.0\.1:\d+\/tandrel\): TLS handshake failed: certificate verification failed: self-signed certificate/.test(daemon.output()),
        'the verification failure');
      assert.strictEqual(state.binds.length, 0, 'no bind reaches an unverified SMSC');
      assert.ok(!(await upstreamBound(daemon)()));
      // The usual back-off: the next attempt comes 3 s later and fails alike.
      await h.waitFor(() => (daemon.output().match(/TLS handshake failed: certificate verification failed/g) || []).length >= 2,
        'the second attempt', 15000);
      assert.strictEqual(state.binds.length, 0);
    });
  } finally {
    certs.remove();
  }
});

test('TLS: with smpp.tls_client_ca an ESME needs a client certificate from that CA', async () => {
  const certs = makeCerts();
  try {
    await withTlsRelay(certs, { base: { 'smpp.tls_client_ca': certs.file('ca.pem') } }, async ({ daemon, sessions }) => {
      const ca = certs.read('ca.pem');
      const refused = await h.connect(daemon.tlsPort, { tls: { ca, servername: 'localhost' } });
      sessions.push(refused);
      refused.on('error', () => {});
      refused.bind_transceiver({ system_id: 'alpha', password: 'pw1' }, () => assert.fail('bound without a certificate'));
      await h.closed(refused);
      const b = await h.bindSession(daemon.tlsPort, 'transceiver', 'alpha', 'pw1', {}, {
        tls: { ca, servername: 'localhost', cert: certs.read('client.pem'), key: certs.read('client.key') },
      });
      sessions.push(b.session);
      assert.strictEqual(b.resp.command_status, 0);
    });
  } finally {
    certs.remove();
  }
});

// The daemon alone with the built-in simulator behind its ESME, and a TLS port.
async function withTlsDaemon(certs, base, body) {
  let daemon;
  const sessions = [];
  try {
    const tlsPort = await h.freePort();
    daemon = await h.startDaemon({
      base: Object.assign({
        'smpp.tls_port': tlsPort, 'smpp.tls_cert': certs.file('server.pem'), 'smpp.tls_key': certs.file('server.key'),
      }, base),
      targetsets: [],
      esme: [{ systemid: 'alpha', password: 'pw1', sharedtargetsetid: 'INTERNAL_SMSC_SIM' }],
      'routes-mt': [],
    });
    daemon.tlsPort = tlsPort;
    await tlsListening(daemon);
    await body({ daemon, sessions });
  } catch (e) {
    throw h.withDaemonOutput(e, daemon);
  } finally {
    for (const s of sessions) s.destroy();
    if (daemon) await daemon.stop();
  }
}

function runOpenSSL(args, input = '') {
  return spawnSync('openssl', args, { input, encoding: 'utf8', timeout: 10000 });
}

test('TLS handshake cases: old protocol versions and plain SMPP are refused, each closing only its own connection', async () => {
  const certs = makeCerts();
  try {
    await withTlsDaemon(certs, {}, async ({ daemon, sessions }) => {
      const tls = { ca: certs.read('ca.pem'), servername: 'localhost' };
      const honest = await h.bindSession(daemon.tlsPort, 'transceiver', 'alpha', 'pw1', {}, { tls });
      sessions.push(honest.session);
      assert.strictEqual(honest.resp.command_status, 0);

      // TLS 1.1 (the client allows it for the test; the daemon does not).
      const old = runOpenSSL(['s_client', '-connect', `127.0.0.1:${daemon.tlsPort}`, '-tls1_1',
        '-cipher', 'DEFAULT@SECLEVEL=0', '-CAfile', certs.file('ca.pem')]);
      assert.notStrictEqual(old.status, 0, 'the TLS 1.1 handshake fails');
      // TLS 1.2 and 1.3 are served, with the certificate the CA signed.
      for (const version of ['-tls1_2', '-tls1_3']) {
        const ok = runOpenSSL(['s_client', '-connect', `127.0.0.1:${daemon.tlsPort}`, version,
          '-CAfile', certs.file('ca.pem'), '-verify_return_error', '-servername', 'localhost']);
        assert.strictEqual(ok.status, 0, `${version}: ${ok.stdout}${ok.stderr}`);
        assert.match(ok.stdout, /Verify return code: 0 \(ok\)/);
      }
      // A plain bind on the TLS port.
      const plain = await h.connect(daemon.tlsPort);
      sessions.push(plain);
      plain.on('error', () => {});
      plain.bind_transceiver({ system_id: 'alpha', password: 'pw1' }, () => assert.fail('plain bind answered'));
      await h.closed(plain);

      await h.waitFor(() => /TLS handshake with 127\.0\.0\.1:\d+ failed: .*unsupported protocol/.test(daemon.output()), 'the TLS 1.1 refusal');
      await h.waitFor(() => /TLS handshake with 127\.0\.0\.1:\d+ failed: .*(wrong version number|http request|unknown protocol|record)/.test(daemon.output()), 'the plain-SMPP refusal');
      // The honest ESME was never disturbed.
      const resp = await h.request(honest.session, 'submit_sm', { source_addr: 'A', destination_addr: '4477001', short_message: 'still here' });
      assert.strictEqual(resp.command_status, 0);
    });
  } finally {
    certs.remove();
  }
});

test('TLS: 500 half-open handshakes do not hold up an ESME that keeps sending', async () => {
  const certs = makeCerts();
  try {
    // Loopback is trusted here so that every half-open connection is admitted.
    await withTlsDaemon(certs, { 'smpp.trusted_networks': ['127.0.0.0/8'] }, async ({ daemon, sessions }) => {
      const tls = { ca: certs.read('ca.pem'), servername: 'localhost' };
      const honest = await h.bindSession(daemon.tlsPort, 'transceiver', 'alpha', 'pw1', {}, { tls });
      sessions.push(honest.session);
      assert.strictEqual(honest.resp.command_status, 0);

      const net = require('node:net');
      const halfOpen = [];
      // The first octets of a ClientHello, then silence.
      const partial = Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03]);
      let opened = 0;
      await Promise.all(Array.from({ length: 500 }, () => new Promise((resolve) => {
        const s = net.connect(daemon.tlsPort, '127.0.0.1', () => { opened += 1; s.write(partial); resolve(); });
        s.on('error', () => resolve());
        halfOpen.push(s);
      })));
      try {
        assert.ok(opened >= 450, `${opened} half-open connections`);
        // The honest ESME's submissions are all answered meanwhile.
        let answered = 0;
        for (let i = 0; i < 50; i += 1) {
          const resp = await h.request(honest.session, 'submit_sm', { source_addr: 'A', destination_addr: `44770${i}`, short_message: `m${i}` });
          if (resp.command_status === 0) answered += 1;
        }
        assert.strictEqual(answered, 50);
        // A newcomer still gets in and binds (the oldest half-open one makes room).
        const late = await h.bindSession(daemon.tlsPort, 'transceiver', 'alpha', 'pw1', {}, { tls });
        sessions.push(late.session);
        assert.strictEqual(late.resp.command_status, 0);
      } finally {
        for (const s of halfOpen) s.destroy();
      }
    });
  } finally {
    certs.remove();
  }
});

// Every silent connection closes at its own 10 s handshake deadline, counted
// from when it connected, however many arrive at once and whatever else the
// daemon is doing: here one TLS ESME submits and another binds meanwhile.
test('TLS: 200 connections that never send a ClientHello all close at the handshake deadline while ESMEs bind and submit', async () => {
  const certs = makeCerts();
  try {
    await withTlsDaemon(certs, { 'smpp.trusted_networks': ['127.0.0.0/8'] }, async ({ daemon, sessions }) => {
      const tls = { ca: certs.read('ca.pem'), servername: 'localhost' };
      const busy = await h.bindSession(daemon.tlsPort, 'transceiver', 'alpha', 'pw1', {}, { tls });
      sessions.push(busy.session);
      const net = require('node:net');
      const silent = [];
      const closes = Array.from({ length: 200 }, (_, i) => new Promise((resolve) => {
        const started = Date.now();
        const s = net.connect(daemon.tlsPort, '127.0.0.1');
        silent.push(s);
        s.on('error', () => {});
        s.on('close', () => resolve({ i, afterMs: Date.now() - started }));
      }));
      try {
        const late = h.bindSession(daemon.tlsPort, 'transceiver', 'alpha', 'pw1', {}, { tls });
        for (let i = 0; i < 50; i += 1) {
          const resp = await h.request(busy.session, 'submit_sm', { source_addr: 'A', destination_addr: `44770${i}`, short_message: `m${i}` });
          assert.strictEqual(resp.command_status, 0);
        }
        const lateBind = await late;
        sessions.push(lateBind.session);
        assert.strictEqual(lateBind.resp.command_status, 0);

        const limit = new Promise((resolve) => setTimeout(() => resolve(null), 16000));
        const results = await Promise.all(closes.map((c) => Promise.race([c, limit])));
        const open = results.filter((r) => r === null).length;
        assert.strictEqual(open, 0, `${open} of 200 connections still open after 16 s`);
        const afterMs = results.map((r) => r.afterMs).sort((a, b) => a - b);
        // Closed by the deadline, not refused or reset at once...
        assert.ok(afterMs[0] >= 9500, `first close after ${afterMs[0]} ms`);
        // ...and none left waiting behind the others.
        assert.ok(afterMs[199] <= 12500, `last close after ${afterMs[199]} ms`);
        await h.waitFor(() => (daemon.output().match(/TLS handshake with 127\.0\.0\.1:\d+ not completed within 10 s - closing session/g) || []).length >= 200,
          'a log line per closed connection');
      } finally {
        for (const s of silent) s.destroy();
      }
    });
  } finally {
    certs.remove();
  }
});

test('TLS: SIGHUP puts a rotated certificate in service; unusable files keep the previous one', async () => {
  const certs = makeCerts();
  // The daemon reads its certificate from files the test replaces.
  const live = { cert: certs.file('live.pem'), key: certs.file('live.key') };
  const install = (name) => {
    fs.copyFileSync(certs.file(`${name}.pem`), live.cert);
    fs.copyFileSync(certs.file(`${name}.key`), live.key);
  };
  install('server');
  try {
    await withTlsDaemon(certs, { 'smpp.tls_cert': live.cert, 'smpp.tls_key': live.key }, async ({ daemon, sessions }) => {
      const bindWith = async (caName) => {
        const b = await h.bindSession(daemon.tlsPort, 'transceiver', 'alpha', 'pw1', {},
          { tls: { ca: certs.read(caName), servername: 'localhost' } });
        sessions.push(b.session);
        return b.resp.command_status;
      };
      assert.strictEqual(await bindWith('ca.pem'), 0);
      const kept = await h.bindSession(daemon.tlsPort, 'transceiver', 'alpha', 'pw1', {},
        { tls: { ca: certs.read('ca.pem'), servername: 'localhost' } });
      sessions.push(kept.session);

      install('selfsigned');
      daemon.signal('SIGHUP');
      await h.waitFor(() => daemon.output().includes('Reloaded the SMPP TLS certificate and key'), 'the reload');
      await assert.rejects(bindWith('ca.pem'), /self[- ]signed/);
      assert.strictEqual(await bindWith('selfsigned.pem'), 0);
      // A connection made before the rotation goes on.
      const resp = await h.request(kept.session, 'submit_sm', { source_addr: 'A', destination_addr: '4477001', short_message: 'x' });
      assert.strictEqual(resp.command_status, 0);

      fs.copyFileSync(certs.file('other.key'), live.key);  // a key of no certificate
      daemon.signal('SIGHUP');
      await h.waitFor(() => /Reloading the SMPP TLS certificate failed \(private key ".*live\.key" does not match certificate/.test(daemon.output()),
        'the refused reload');
      assert.strictEqual(await bindWith('selfsigned.pem'), 0, 'the previous certificate stays in service');
    });
  } finally {
    certs.remove();
  }
});

function httpsGet(daemon, ca, path, host = '127.0.0.1') {
  const https = require('node:https');
  return new Promise((resolve, reject) => {
    const req = https.get({ host, port: daemon.apiPort, path, ca, servername: 'localhost', timeout: 5000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to GET ${path}`)));
    req.on('error', reject);
  });
}

test('HTTPS: the REST API over TLS (also on [::1]), and the command-line client follows it', async (t) => {
  const certs = makeCerts();
  let daemon;
  try {
    daemon = await h.startDaemon({
      base: {
        'api.address': '::', 'api.tls_cert': certs.file('server.pem'), 'api.tls_key': certs.file('server.key'),
        'api.tls_ca': certs.file('ca.pem'), 'api.tls_server_name': 'localhost',
        'auth.client_id': 'admin', 'auth.client_secret': 's3cret&=+%',
      },
      targetsets: [],
      esme: [{ systemid: 'alpha', password: 'pw1', sharedtargetsetid: 'INTERNAL_SMSC_SIM' }],
      'routes-mt': [],
    });
    const ca = certs.read('ca.pem');
    const status = await httpsGet(daemon, ca, '/status');
    assert.strictEqual(status.status, 200);
    assert.ok(JSON.parse(status.body));
    if (await h.hasIPv6Loopback()) {
      const v6 = await httpsGet(daemon, ca, '/metrics', '::1');
      assert.strictEqual(v6.status, 200);
      assert.match(v6.body, /tandrel_/);
    } else {
      t.diagnostic('no IPv6 on the loopback interface: HTTPS on [::1] not tried');
    }
    // A request over the size limit gets its refusal whole over TLS too.
    const big = await new Promise((resolve, reject) => {
      const https = require('node:https');
      const req = https.request({ host: '127.0.0.1', port: daemon.apiPort, path: '/esme', method: 'POST', ca,
        servername: 'localhost', headers: { 'Content-Type': 'application/json' }, timeout: 5000 }, (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      });
      req.on('error', reject);
      req.end(Buffer.alloc(200 * 1024, 0x20));
    });
    assert.strictEqual(big, 413);
    // A client that does not trust the daemon's CA gets no answer.
    await assert.rejects(httpsGet(daemon, undefined, '/status'), /self[- ]signed|unable to (get|verify)/);
    // Plain HTTP on the HTTPS port is not served.
    await assert.rejects(h.httpGet(Object.assign({}, daemon, { apiHost: '127.0.0.1' }), '/status'));

    const r = spawnSync(h.EXE, ['esmeList'], { cwd: daemon.dir, encoding: 'utf8', timeout: 20000 });
    assert.strictEqual(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /alpha/);
  } catch (e) {
    throw h.withDaemonOutput(e, daemon);
  } finally {
    if (daemon) await daemon.stop();
    certs.remove();
  }
});

