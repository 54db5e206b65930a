// The status page's Cluster section in a real browser: a real redis-server,
// two daemons on it as one cluster, the npm smpp package as ESME and as the
// upstream SMSC, Debian's chromium driven by playwright-core. Every wait is
// on a condition with a deadline.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const h = require('../interop/harness');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const REDIS_SERVER = process.env.REDIS_SERVER || '/usr/bin/redis-server';
// Screenshots go beside the executable (the build directory), never into the tree.
const SHOTS = process.env.TANDREL_UI_SHOTS || path.dirname(h.EXE);
const CLIENT_ID = 'ops';
const CLIENT_SECRET = 'cluster-secret';
const MARKUP_ID = '<b>"x"</b>';
const LIMIT_MS = 20000;
// Leases of a shared bind move once the instance holding one lets it go or
// its lease lapses (10 s): more than the other waits.
const SHARE_LIMIT_MS = 45000;

// A redis-server of its own: a free port, no persistence, its files in a
// temporary directory. Resolves once it accepts connections.
async function startRedis() {
  const port = await h.freePort();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-ui-redis-'));
  const child = spawn(REDIS_SERVER, ['--port', String(port), '--bind', '127.0.0.1', '--save', '',
    '--appendonly', 'no', '--dir', dir, '--daemonize', 'no'], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const redis = {
    port,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  try {
    await h.waitFor(() => /eady to accept connections/.test(out) || child.exitCode !== null,
      'redis-server to start', LIMIT_MS);
    if (child.exitCode !== null) throw new Error('redis-server exited');
  } catch (e) {
    await redis.stop();
    throw new Error(`${e.message}\n--- redis-server output ---\n${out}`);
  }
  return redis;
}

// One configuration for every daemon; `cluster` adds the Redis backend
// under the given instance id.
function configFor(smscPort, cluster = null) {
  const base = { 'log.level': 'WARNING', 'auth.client_id': CLIENT_ID, 'auth.client_secret': CLIENT_SECRET };
  if (cluster) {
    Object.assign(base, {
      'state.backend': 'redis',
      'state.redis.address': `127.0.0.1:${cluster.redisPort}`,
      'cluster.instance_id': cluster.id,
    });
  }
  return {
    base,
    targetsets: [{
      id: 'ts1', name: 'Main route', submits_enabled: true,
      targets: [{
        name: 't1', host: '127.0.0.1', port: smscPort, bindqty: 2, systemid: 'tandrel', password: 'uppw',
        systemtype: '', weight: 1, admindown: false,
      }],
    }],
    esme: [{ systemid: MARKUP_ID, password: 'pw', sharedtargetsetid: 'ts1', tpslimit: 50 }],
    'routes-mt': [],
  };
}

// Submissions at about `perSecond`, whatever the answers; stop() ends them.
function startLoad(session, perSecond) {
  let sent = 0;
  const perTick = Math.max(1, Math.round(perSecond / 50));
  const timer = setInterval(() => {
    for (let i = 0; i < perTick; i += 1) {
      sent += 1;
      session.submit_sm({ source_addr: 'ACME', destination_addr: `4477009${String(sent % 100000).padStart(5, '0')}`,
        short_message: 'cluster page load' }, () => {});
    }
  }, 20);
  return { stop: () => clearInterval(timer) };
}

let browser;
let redis;
let smsc;
const smscState = { binds: [], submits: [] };
const nodes = {};  // instance id -> daemon
const openSessions = [];

test.before(async () => {
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: run scripts/install-deps.sh (make test does)`);
  assert.ok(fs.existsSync(REDIS_SERVER), `${REDIS_SERVER} is missing: run scripts/install-deps.sh (make test does)`);
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  redis = await startRedis();
  smsc = await h.startSMSC(h.smscBehaviour(smscState));
  // One after the other: the first writes the shared configuration, the
  // second finds it there.
  for (const id of ['node0', 'node1']) {
    nodes[id] = await h.startDaemon(configFor(smsc.port, { redisPort: redis.port, id }));
  }
});

test.after(async () => {
  for (const s of openSessions) s.destroy();
  if (browser) await browser.close();
  // The daemons before Redis: a daemon stopping still writes to it.
  await Promise.all(Object.values(nodes).map((d) => d.stop()));
  if (smsc) await smsc.close();
  if (redis) await redis.stop();
});

// A page on `daemon`'s status page, signed in, its errors collected.
async function signedIn(t, daemon, { viewport = { width: 1280, height: 900 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') errors.push(`console error: ${msg.text()}`);
  });
  t.after(async () => {
    await context.close();
    assert.deepStrictEqual(errors, [], 'no JavaScript or console errors');
  });
  await page.goto(`http://127.0.0.1:${daemon.apiPort}/ui`);
  await page.locator('#signin').waitFor({ state: 'visible', timeout: LIMIT_MS });
  await page.fill('#client-id', CLIENT_ID);
  await page.fill('#client-secret', CLIENT_SECRET);
  await page.click('#signin-button');
  await page.locator('#status').waitFor({ state: 'visible', timeout: LIMIT_MS });
  return page;
}

// What the Cluster section shows, read from the page.
function clusterView(page) {
  return page.evaluate(() => [...document.querySelectorAll('#instances tbody tr')].map((tr) => ({
    instance: tr.dataset.instance,
    self: tr.dataset.self === 'true',
    late: tr.dataset.late === 'true',
    name: tr.cells[0].textContent,
    heartbeat: tr.cells[1].textContent,
    started: tr.cells[2].textContent,
    esmes: [...tr.cells[3].querySelectorAll('li')].map((li) => ({
      esme: li.dataset.esme,
      name: li.querySelector('.name').textContent,
      detail: li.querySelector('.detail').textContent,
    })),
    esmeCell: tr.cells[3].textContent,
    binds: [...tr.cells[4].querySelectorAll('li')].map((li) => li.textContent),
    markup: tr.querySelectorAll('b').length,
  })));
}

// Polls the section until `accept` takes what it shows; resolves with that.
async function until(page, accept, what, limitMs = LIMIT_MS) {
  let last = null;
  try {
    await h.waitFor(async () => {
      last = await clusterView(page);
      return accept(last);
    }, what, limitMs);
  } catch (e) {
    e.message += `\nthe section showed: ${JSON.stringify(last)}`;
    throw e;
  }
  return last;
}

function row(view, id) {
  return view.find((r) => r.instance === id);
}

test('the Cluster section lists both instances, marks this one, and shows the ESME where it is bound', async (t) => {
  const { session, resp } = await h.bindSession(nodes.node0.smppPort, 'transceiver', MARKUP_ID, 'pw');
  openSessions.push(session);
  assert.strictEqual(resp.command_status, 0, 'the ESME binds to node0');
  // More than its tpslimit, so what is offered and what is let through differ.
  const load = startLoad(session, 150);
  t.after(() => load.stop());

  const page = await signedIn(t, nodes.node1);
  await page.locator('#cluster').waitFor({ state: 'visible', timeout: LIMIT_MS });
  const view = await until(page, (v) => {
    const bound = v.length === 2 && row(v, 'node0') && row(v, 'node0').esmes[0];
    if (!bound) return false;
    const figures = / ([\d.,]+)\/s of ([\d.,]+)\/s offered$/.exec(bound.detail);
    return figures !== null && Number(figures[1]) > 0 && Number(figures[2]) > 0;
  }, 'both instances, the ESME on node0 with its figures');

  assert.deepStrictEqual(view.map((r) => r.instance), ['node0', 'node1'], 'sorted by name');
  const [node0, node1] = view;
  assert.strictEqual(node1.self, true, 'the page is node1\'s');
  assert.strictEqual(node1.name, 'node1 this instance');
  assert.strictEqual(node0.self, false);
  assert.strictEqual(node0.name, 'node0');
  assert.strictEqual(await page.locator('#instance-count').textContent(), '(2)');

  assert.strictEqual(node0.esmes.length, 1);
  assert.strictEqual(node0.esmes[0].esme, MARKUP_ID);
  assert.strictEqual(node0.esmes[0].name, MARKUP_ID, 'the system id as text');
  assert.match(node0.esmes[0].detail, /^ 1 session · [\d.,]+\/s of [\d.,]+\/s offered$/);
  assert.strictEqual(node0.markup + node1.markup, 0, 'no <b> element from the system id');
  assert.deepStrictEqual(node1.esmes, [], 'nothing bound to node1');
  assert.strictEqual(node1.esmeCell, 'none');

  for (const r of view) {
    assert.match(r.heartbeat, /^\d+\.\d s ago$/, `${r.instance}'s heartbeat`);
    assert.match(r.started, /^\d\d\/\d\d\/\d{4}, \d\d:\d\d:\d\d \(\d/, `${r.instance}'s start`);
  }
  // The target's two binds end up one on each instance.
  await until(page, (v) => v.length === 2 && v.every((r) => r.binds.length === 1 && r.binds[0] === 't1 1 of 2'),
    'one bind of t1 on each instance', SHARE_LIMIT_MS);
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.locator('#cluster').screenshot({ path: path.join(SHOTS, 'ui-cluster.png') });
});

test('an instance whose heartbeat stops is marked late, and no longer once it beats again', async (t) => {
  const page = await signedIn(t, nodes.node1);
  await until(page, (v) => v.length === 2 && v.every((r) => !r.late), 'both instances on time');
  nodes.node0.signal('SIGSTOP');
  let resumed = false;
  const resume = () => {
    if (!resumed) nodes.node0.signal('SIGCONT');
    resumed = true;
  };
  t.after(resume);
  const view = await until(page, (v) => row(v, 'node0') && row(v, 'node0').late, 'node0 marked late');
  resume();
  assert.match(row(view, 'node0').heartbeat, /^\d+\.\d s ago late$/);
  assert.strictEqual(await page.locator('tr[data-instance="node0"] .state-late').textContent(), 'late');
  assert.strictEqual(row(view, 'node1').late, false, 'node1 beats on');
  await until(page, (v) => v.length === 2 && v.every((r) => !r.late), 'node0 on time again');
});

test('the Cluster section fits a narrow screen (screenshot saved)', async (t) => {
  const page = await signedIn(t, nodes.node1, { viewport: { width: 375, height: 800 } });
  await until(page, (v) => v.length === 2 && row(v, 'node0').esmes.length === 1, 'both instances');
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 375, `no sideways scrolling of the page (${width}px wide)`);
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.locator('#cluster').scrollIntoViewIfNeeded();
  await page.screenshot({ path: path.join(SHOTS, 'ui-cluster-narrow.png'), fullPage: true });
});

test('a daemon without the Redis backend has no Cluster section', async (t) => {
  const plain = await h.startDaemon(configFor(smsc.port));
  try {
    const page = await signedIn(t, plain);
    await page.locator('#updated:not(:empty)').waitFor({ timeout: LIMIT_MS });
    await page.locator('[data-target-set="ts1"]').waitFor({ timeout: LIMIT_MS });
    assert.ok(await page.locator('#cluster').isHidden(), 'the section stays hidden');
    assert.strictEqual(await page.locator('#instances tbody tr').count(), 0);
  } finally {
    // After the page's own hook (registered in signedIn): a page still
    // polling a daemon that is gone would log a refused connection.
    t.after(() => plain.stop());
  }
});
