// The daemon as an SMSC for an ESME written by someone else: the npm smpp
// package binds, submits to the built-in simulator and takes its receipts.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const h = require('./harness');

// bcrypt of "s3cret" at cost 4 (cheap enough to verify on every bind).
const S3CRET_HASH = '$2b$04$aEv4LG/OeoOx75DyEpy.P.nLXwh/pPSoU.ZqPb92fkqOq1VIWsS1K';
const SIM = 'INTERNAL_SMSC_SIM';
const MESSAGE_ID = /^[0-9a-zA-Z]{64}$/;

const CONFIG = {
  base: { default_binding_enabled: false, 'log.level': 'WARNING' },
  esme: [
    { systemid: 'alpha', password: 'pw1', sharedtargetsetid: SIM },
    { systemid: 'hashed', password_hash: S3CRET_HASH, sharedtargetsetid: SIM },
    { systemid: 'slow', password: 'pw', tpslimit: 2, sharedtargetsetid: SIM },
  ],
  targetsets: [],
  'routes-mt': [],
};

// Runs `body` against a fresh daemon, closing every session it opened and
// stopping the daemon whatever happens; the daemon's output helps a failure.
async function withDaemon(body) {
  const daemon = await h.startDaemon(CONFIG);
  const sessions = [];
  const open = async (kind, id, pw) => {
    const b = await h.bindSession(daemon.smppPort, kind, id, pw);
    sessions.push(b.session);
    return b;
  };
  const bound = async (kind, id = 'alpha', pw = 'pw1') => {
    const { session, resp } = await open(kind, id, pw);
    assert.strictEqual(resp.command_status, 0, `bind_${kind} as ${id} refused`);
    return session;
  };
  try {
    await body({ daemon, open, bound });
  } catch (e) {
    throw h.withDaemonOutput(e, daemon);
  } finally {
    for (const s of sessions) s.destroy();
    await daemon.stop();
  }
}

function submitFields(extra = {}) {
  return Object.assign({
    source_addr: 'ACME', destination_addr: '447700900123', short_message: 'hello interop',
  }, extra);
}

function checkReceipt(receipt, id) {
  assert.strictEqual(receipt.esm_class & 0x04, 0x04, 'esm_class marks a receipt');
  const text = h.messageText(receipt);
  assert.ok(text.startsWith(`id:${id} `), `receipt text names the id: ${text}`);
  assert.match(text, / stat:DELIVRD /);
  assert.match(text, / dlvrd:001 /);
  assert.strictEqual(receipt.receipted_message_id, id);
  assert.strictEqual(receipt.message_state, 2);
}

test('binds as transmitter, receiver and transceiver, answers enquire_link and unbind', async () => {
  await withDaemon(async ({ open }) => {
    for (const kind of ['transmitter', 'receiver', 'transceiver']) {
      const { session, resp } = await open(kind, 'alpha', 'pw1');
      assert.strictEqual(resp.command, `bind_${kind}_resp`, kind);
      assert.strictEqual(resp.command_status, 0, kind);
      assert.strictEqual(resp.system_id, 'KorvanixSMSC', kind);
      assert.strictEqual(resp.sc_interface_version, 0x34, kind);

      const el = await h.request(session, 'enquire_link');
      assert.strictEqual(el.command, 'enquire_link_resp', kind);
      assert.strictEqual(el.command_status, 0, kind);

      const ub = await h.request(session, 'unbind');
      assert.strictEqual(ub.command, 'unbind_resp', kind);
      assert.strictEqual(ub.command_status, 0, kind);
      // Unbound again: a second unbind is refused as "incorrect bind status".
      const again = await h.request(session, 'unbind');
      assert.strictEqual(again.command_status, 0x04, kind);
    }
  });
});

test('refused binds get 0x0D and leave the connection open for a good bind', async () => {
  const cases = [
    { name: 'wrong password', id: 'alpha', pw: 'nope', status: 0x0D },
    { name: 'password case differs', id: 'alpha', pw: 'PW1', status: 0x0D },
    { name: 'unknown ESME with binding disabled by default', id: 'nobody', pw: 'pw1', status: 0x0D },
    { name: 'wrong password against a bcrypt hash', id: 'hashed', pw: 'secret', status: 0x0D },
    { name: 'right password against a bcrypt hash', id: 'hashed', pw: 's3cret', status: 0 },
  ];
  await withDaemon(async ({ open }) => {
    for (const c of cases) {
      const { session, resp } = await open('transceiver', c.id, c.pw);
      assert.strictEqual(resp.command_status, c.status, c.name);
      if (c.status === 0) continue;
      // The refusal is no disconnect: the same connection binds properly.
      const retry = await h.request(session, 'bind_transceiver',
        { system_id: 'alpha', password: 'pw1', interface_version: 0x34 });
      assert.strictEqual(retry.command_status, 0, `${c.name}: retry`);
    }
  });
});

test('submit_sm and data_sm to the simulator get a 64-character id and a DELIVRD receipt', async () => {
  const cases = [
    { command: 'submit_sm', resp: 'submit_sm_resp' },
    { command: 'data_sm', resp: 'data_sm_resp' },
  ];
  await withDaemon(async ({ daemon, bound }) => {
    const session = await bound('transceiver');
    const receipts = h.collect(session, 'deliver_sm');
    let answered = 0;
    for (const c of cases) {
      const fields = submitFields({ registered_delivery: 1 });
      if (c.command === 'data_sm') delete fields.short_message;
      const resp = await h.request(session, c.command, fields);
      assert.strictEqual(resp.command, c.resp, c.command);
      assert.strictEqual(resp.command_status, 0, c.command);
      assert.match(resp.message_id, MESSAGE_ID, c.command);

      await receipts.wait(answered + 1);
      const receipt = receipts.pdus[answered];
      answered += 1;
      checkReceipt(receipt, resp.message_id);
      // Addresses come back swapped: the receipt is from the handset.
      assert.strictEqual(receipt.source_addr, '447700900123', c.command);
      assert.strictEqual(receipt.destination_addr, 'ACME', c.command);
    }
    // Our deliver_sm_resp answers reached the daemon and were counted.
    await h.waitFor(async () => (await h.metric(daemon, 'tandrel_smppDeliverSMRespTotal')) === answered,
      'the deliver_sm_resp count');
    const el = await h.request(session, 'enquire_link');
    assert.strictEqual(el.command_status, 0);
  });
});

test('registered_delivery 0 asks for no receipt; ids differ per message', async () => {
  await withDaemon(async ({ bound }) => {
    const session = await bound('transceiver');
    const receipts = h.collect(session, 'deliver_sm');
    const quiet = await h.request(session, 'submit_sm', submitFields({ registered_delivery: 0 }));
    const loud = await h.request(session, 'submit_sm', submitFields({ registered_delivery: 1 }));
    assert.strictEqual(quiet.command_status, 0);
    assert.strictEqual(loud.command_status, 0);
    assert.notStrictEqual(quiet.message_id, loud.message_id);
    // Receipts are queued in submission order, so the first to arrive
    // belongs to the second message when the first asked for none.
    await receipts.wait(1);
    checkReceipt(receipts.pdus[0], loud.message_id);
  });
});

test('simulator ids do not repeat after a restart', async () => {
  // An ESME keys its receipts by message id; a restarted daemon handing out
  // the ids of its previous run would make receipts match the wrong message.
  const firstIds = [];
  for (let run = 0; run < 2; ++run) {
    await withDaemon(async ({ bound }) => {
      const session = await bound('transmitter');
      const resp = await h.request(session, 'submit_sm', submitFields());
      assert.strictEqual(resp.command_status, 0);
      firstIds.push(resp.message_id);
    });
  }
  assert.match(firstIds[0], MESSAGE_ID);
  assert.notStrictEqual(firstIds[0], firstIds[1]);
});

test('an ESME with tpslimit 2 sending 5 at once is throttled with 0x58', async () => {
  await withDaemon(async ({ bound }) => {
    const session = await bound('transmitter', 'slow', 'pw');
    const resps = await Promise.all([1, 2, 3, 4, 5].map((i) =>
      h.request(session, 'submit_sm', submitFields({ short_message: `burst ${i}` }))));
    const statuses = resps.map((r) => r.command_status);
    for (const s of statuses) assert.ok(s === 0 || s === 0x58, `status ${s}`);
    assert.strictEqual(statuses[0], 0, 'the first submission opens the window');
    assert.ok(statuses.includes(0x58), `none throttled: ${statuses}`);
    for (const r of resps) {
      if (r.command_status === 0) assert.match(r.message_id, MESSAGE_ID);
    }
  });
});

test('two receiver binds of one ESME share its receipts, none lost or doubled', async () => {
  await withDaemon(async ({ bound }) => {
    const tx = await bound('transmitter');
    const rx = [await bound('receiver'), await bound('receiver')];
    const got = rx.map((s) => h.collect(s, 'deliver_sm'));
    const total = () => got[0].pdus.length + got[1].pdus.length;
    const ids = [];
    // The server refreshes its list of receiving sessions periodically, so
    // keep sending rounds until both receivers have had a share.
    for (let round = 0; round < 50; round += 1) {
      for (let i = 0; i < 4; i += 1) {
        const r = await h.request(tx, 'submit_sm', submitFields({ registered_delivery: 1 }));
        assert.strictEqual(r.command_status, 0);
        ids.push(r.message_id);
      }
      await h.waitFor(() => total() >= ids.length, `${ids.length} receipts`);
      if (got[0].pdus.length > 0 && got[1].pdus.length > 0) break;
    }
    assert.ok(got[0].pdus.length > 0 && got[1].pdus.length > 0,
      `receipts did not spread: ${got[0].pdus.length} and ${got[1].pdus.length}`);
    const seen = [...got[0].pdus, ...got[1].pdus].map((p) => p.receipted_message_id);
    assert.strictEqual(total(), ids.length);
    assert.deepStrictEqual([...seen].sort(), [...ids].sort());
    assert.strictEqual(new Set(seen).size, ids.length);
  });
});

test('a receipt waits for a receiver bind when the ESME has only a transmitter', async () => {
  await withDaemon(async ({ bound }) => {
    const tx = await bound('transmitter');
    const txDelivers = h.collect(tx, 'deliver_sm');
    const r = await h.request(tx, 'submit_sm', submitFields({ registered_delivery: 1 }));
    assert.strictEqual(r.command_status, 0);
    const rx = await bound('receiver');
    const got = h.collect(rx, 'deliver_sm');
    await got.wait(1);
    checkReceipt(got.pdus[0], r.message_id);
    assert.strictEqual(txDelivers.pdus.length, 0, 'a transmitter bind is never delivered to');
  });
});

test('destination numbers: non-numeric ones get 0x0B', async () => {
  const cases = [
    { dest: 'X12', status: 0x0B },
    { dest: 'abc', status: 0x0B },
    { dest: '', status: 0x0B },
    { dest: '447700900123', status: 0 },
    { dest: '44 77', status: 0 },
  ];
  await withDaemon(async ({ bound }) => {
    const session = await bound('transmitter');
    for (const c of cases) {
      const resp = await h.request(session, 'submit_sm', submitFields({ destination_addr: c.dest }));
      assert.strictEqual(resp.command_status, c.status, `destination "${c.dest}"`);
    }
  });
});

test('submissions on a receiver bind or before binding get 0x04', async () => {
  const cases = [
    { name: 'submit_sm on a receiver', kind: 'receiver', command: 'submit_sm', resp: 'submit_sm_resp' },
    { name: 'data_sm on a receiver', kind: 'receiver', command: 'data_sm', resp: 'data_sm_resp' },
    { name: 'submit_sm unbound', kind: null, command: 'submit_sm', resp: 'submit_sm_resp' },
  ];
  await withDaemon(async ({ daemon, bound }) => {
    for (const c of cases) {
      let session;
      if (c.kind) {
        session = await bound(c.kind);
      } else {
        session = await h.connect(daemon.smppPort);
      }
      try {
        const resp = await h.request(session, c.command, submitFields());
        assert.strictEqual(resp.command, c.resp, c.name);
        assert.strictEqual(resp.command_status, 0x04, c.name);
        // Still a working session afterwards.
        const el = await h.request(session, 'enquire_link');
        assert.strictEqual(el.command_status, 0, c.name);
      } finally {
        if (!c.kind) session.destroy();
      }
    }
  });
});
