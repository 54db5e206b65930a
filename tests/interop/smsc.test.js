// The daemon between two SMPP peers written by someone else: the npm smpp
// package as the upstream SMSC the daemon binds to, and as the ESME that
// submits through it and takes receipts and MO messages back.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const h = require('./harness');

const MO_NUMBER = '4412345';

function configFor(smscPort) {
  return {
    base: { 'log.level': 'WARNING' },
    targetsets: [{
      id: 'up', name: 'up', submits_enabled: true,
      targets: [{
        name: 'npmsmsc', host: '127.0.0.1', port: smscPort, bindqty: 1, systemid: 'tandrel',
        password: 'uppw', systemtype: '', weight: 1, admindown: false,
      }],
    }],
    esme: [{ systemid: 'alpha', password: 'pw1', sharedtargetsetid: 'up', inboundmo: [MO_NUMBER] }],
    'routes-mt': [],
  };
}

// Starts the SMSC, then the daemon pointed at it, waits until the daemon's
// bind is up and an ESME has bound; runs `body` and tears everything down.
async function withRelay(body) {
  const state = { binds: [], submits: [], refuse: () => 0 };
  const smsc = await h.startSMSC(h.smscBehaviour(state, '-7f3a'));
  let daemon;
  let esme;
  try {
    daemon = await h.startDaemon(configFor(smsc.port));
    await h.waitFor(() => state.binds.length > 0, 'the daemon to bind to the SMSC');
    assert.strictEqual(state.binds[0].system_id, 'tandrel');
    assert.strictEqual(state.binds[0].password, 'uppw');
    await h.waitFor(async () => (await h.upstreamStatus(daemon))
      .some((e) => e.smsc_name === 'npmsmsc' && e.bind_state === 2), 'the upstream bind state');
    const b = await h.bindSession(daemon.smppPort, 'transceiver', 'alpha', 'pw1');
    esme = b.session;
    assert.strictEqual(b.resp.command_status, 0);
    await body({ daemon, smsc, state, esme, upstream: smsc.sessions[0] });
  } catch (e) {
    throw h.withDaemonOutput(e, daemon);
  } finally {
    if (esme) esme.destroy();
    if (daemon) await daemon.stop();
    await smsc.close();
  }
}

// The SMSC sends a deliver_sm and resolves with the daemon's response.
function smscDeliver(upstream, fields) {
  return h.request(upstream, 'deliver_sm', fields);
}

test('a submission reaches the SMSC and its answer, id or refusal, reaches the ESME', async () => {
  const cases = [
    { name: 'accepted', text: 'accept me', dest: '447700900123', status: 0 },
    { name: 'refused by the SMSC', text: 'refuse me', dest: '447700900124', status: 0x14 },
    { name: 'accepted again', text: 'and me', dest: '331234', status: 0 },
  ];
  await withRelay(async ({ state, esme }) => {
    state.refuse = (pdu) => (h.messageText(pdu) === 'refuse me' ? 0x14 : 0);
    for (const c of cases) {
      const before = state.submits.length;
      const resp = await h.request(esme, 'submit_sm',
        { source_addr: 'ACME', destination_addr: c.dest, short_message: c.text });
      assert.strictEqual(state.submits.length, before + 1, `${c.name}: one submit_sm upstream`);
      const up = state.submits[before];
      assert.strictEqual(up.destination_addr, c.dest, c.name);
      assert.strictEqual(up.source_addr, 'ACME', c.name);
      assert.strictEqual(h.messageText(up), c.text, c.name);

      assert.strictEqual(resp.command, 'submit_sm_resp', c.name);
      assert.strictEqual(resp.command_status, c.status, c.name);
      if (c.status === 0) assert.strictEqual(resp.message_id, `npm-${before + 1}-7f3a`, c.name);
    }
  });
});

test('a receipt from the SMSC reaches the ESME that submitted the message', async () => {
  await withRelay(async ({ esme, upstream }) => {
    const delivered = h.collect(esme, 'deliver_sm');
    const resp = await h.request(esme, 'submit_sm', {
      source_addr: 'ACME', destination_addr: '447700900123', short_message: 'with receipt',
      registered_delivery: 1,
    });
    assert.strictEqual(resp.command_status, 0);
    const id = resp.message_id;
    const text = `id:${id} sub:001 dlvrd:001 submit date:2601011200 done date:2601011201 stat:DELIVRD err:000 text:with receipt`;
    const answer = await smscDeliver(upstream, {
      source_addr: '447700900123', destination_addr: 'ACME', esm_class: 0x04,
      short_message: text, receipted_message_id: id, message_state: 2,
    });
    assert.strictEqual(answer.command, 'deliver_sm_resp');
    assert.strictEqual(answer.command_status, 0);

    await delivered.wait(1);
    const receipt = delivered.pdus[0];
    assert.strictEqual(receipt.esm_class & 0x04, 0x04);
    assert.strictEqual(h.messageText(receipt), text);
    assert.strictEqual(receipt.receipted_message_id, id);
    assert.strictEqual(receipt.message_state, 2);
    assert.strictEqual(receipt.source_addr, '447700900123');
    assert.strictEqual(receipt.destination_addr, 'ACME');
  });
});

test('an MO to a number of the ESME reaches it; one to an unknown number does not', async () => {
  await withRelay(async ({ esme, upstream }) => {
    const delivered = h.collect(esme, 'deliver_sm');
    const cases = [
      { name: 'unknown number', dest: '4499999', text: 'nobody listens', reaches: false },
      { name: 'ESME number', dest: MO_NUMBER, text: 'hello ESME', reaches: true },
    ];
    for (const c of cases) {
      const answer = await smscDeliver(upstream, {
        source_addr: '447700900999', destination_addr: c.dest, esm_class: 0, short_message: c.text,
      });
      assert.strictEqual(answer.command_status, 0, `${c.name}: answered`);
    }
    // Deliveries keep their order, so the first to arrive must be the
    // routed one when the unknown number's MO was dropped.
    await delivered.wait(1);
    const mo = delivered.pdus[0];
    assert.strictEqual(mo.destination_addr, MO_NUMBER);
    assert.strictEqual(mo.source_addr, '447700900999');
    assert.strictEqual(h.messageText(mo), 'hello ESME');
    assert.strictEqual(mo.esm_class & 0x04, 0);
  });
});
