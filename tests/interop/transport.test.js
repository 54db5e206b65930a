// The daemon's transports with peers written by someone else (the npm smpp
// package and node's own HTTP and TLS stacks): IPv6 on the loopback for
// binds, submissions, receipts, the REST API and targets, with IPv6
// addresses in the whitelist and in "allowedips".
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const h = require('./harness');

function smscBehaviour(state) {
  return (session) => {
    session.on('bind_transceiver', (pdu) => {
      state.binds.push(pdu);
      session.send(pdu.response({ system_id: 'npmsmsc' }));
    });
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => session.send(pdu.response()));
    session.on('submit_sm', (pdu) => {
      state.submits.push(pdu);
      session.send(pdu.response({ message_id: `npm-${state.submits.length}` }));
    });
  };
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
  const smsc = await h.startSMSC(smscBehaviour(state), { host: '::1' });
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

    const log = daemon.output();
    assert.match(log, /Binding attempt rejected\. IP address ::1 not in allowed IPs for ESME beta/);
    assert.match(log, /Connection from whitelisted IP - do not block \[::1\]/);
    assert.match(log, /Connection from whitelisted IP - do not block \[127\.0\.0\.1\]/);
    assert.doesNotMatch(log, /::ffff:/, 'IPv4 peers are shown as plain IPv4');
  } catch (e) {
    if (daemon) e.message += `\n--- daemon output ---\n${daemon.output().slice(-4000)}`;
    throw e;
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
    if (daemon) e.message += `\n--- daemon output ---\n${daemon.output().slice(-4000)}`;
    throw e;
  } finally {
    if (daemon) await daemon.stop();
  }
});

module.exports = { smscBehaviour, relayConfig, submitAndReceipt };
