// The status page in a real browser: Debian's chromium, headless, driven by
// playwright-core, against the real daemon with the npm smpp package as ESME
// and as the upstream SMSC. Every wait is on a condition with a deadline.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { chromium } = require('playwright-core');
const h = require('../interop/harness');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
// Screenshots go beside the executable (the build directory), never into the tree.
const SHOTS = process.env.TANDREL_UI_SHOTS || path.dirname(h.EXE);
const CLIENT_ID = 'ops';
const CLIENT_SECRET = 's3cret&=+%'; // characters a form body must encode
const MARKUP_ID = '<b>"x"</b>';
const LIMIT_MS = 20000;

function configFor(smscPort) {
  const target = (name) => ({
    name, host: '127.0.0.1', port: smscPort, bindqty: 1, systemid: 'tandrel', password: 'uppw',
    systemtype: '', weight: 1, admindown: false,
  });
  return {
    base: { 'log.level': 'WARNING', 'auth.client_id': CLIENT_ID, 'auth.client_secret': CLIENT_SECRET },
    targetsets: [{ id: 'ts1', name: 'Main route', submits_enabled: true, targets: [target('smscA'), target('smscB')] }],
    esme: [
      { systemid: MARKUP_ID, password: 'pw', sharedtargetsetid: 'ts1', tpslimit: 50 },
    ],
    'routes-mt': [],
  };
}

// The SMSC: accepts binds, answers enquire_link, takes every submission but
// refuses every tenth (status 0x0B), so refusals show too.
function smscBehaviour(session) {
  let n = 0;
  session.on('bind_transceiver', (pdu) => session.send(pdu.response({ system_id: 'npmsmsc' })));
  session.on('enquire_link', (pdu) => session.send(pdu.response()));
  session.on('unbind', (pdu) => session.send(pdu.response()));
  session.on('submit_sm', (pdu) => {
    n += 1;
    if (n % 10 === 0) session.send(pdu.response({ command_status: 0x0B }));
    else session.send(pdu.response({ message_id: `npm-${n}` }));
  });
}

// An HTTP request to the daemon's REST port; resolves with status and body.
function rest(daemon, method, urlPath, { headers = {}, body = '' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: daemon.apiPort, path: urlPath, method, timeout: 5000,
      headers: Object.assign({ 'Content-Length': Buffer.byteLength(body) }, headers),
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to ${method} ${urlPath}`)));
    req.on('error', reject);
    req.end(body);
  });
}

async function apiToken(daemon) {
  const form = `grant_type=client_credentials&scope=api&client_id=${encodeURIComponent(CLIENT_ID)}` +
    `&client_secret=${encodeURIComponent(CLIENT_SECRET)}`;
  const res = await rest(daemon, 'POST', '/oauth2/v1/token', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: form,
  });
  assert.strictEqual(res.status, 200, 'token endpoint');
  return JSON.parse(res.body).access_token;
}

// Submissions at about `perSecond`, whatever the answers; stop() ends them.
function startLoad(session, perSecond) {
  let sent = 0;
  let answered = 0;
  const perTick = Math.max(1, Math.round(perSecond / 50));
  const timer = setInterval(() => {
    for (let i = 0; i < perTick; i += 1) {
      sent += 1;
      session.submit_sm({ source_addr: 'ACME', destination_addr: `4477009${String(sent % 100000).padStart(5, '0')}`,
        short_message: 'status page load' }, () => { answered += 1; });
    }
  }, 20);
  return { stop: () => clearInterval(timer), counts: () => ({ sent, answered }) };
}

// Shared by every test: one browser, one SMSC, one daemon. Each test has its
// own browser context (own sessionStorage) and watches its page for errors.
let browser;
let smsc;
let daemon;
const openSessions = [];

test.before(async () => {
  assert.ok(fs.existsSync(CHROMIUM), `${CHROMIUM} is missing: run scripts/install-deps.sh (make test does)`);
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox'] });
  smsc = await h.startSMSC(smscBehaviour);
  daemon = await h.startDaemon(configFor(smsc.port));
  await h.waitFor(async () => (await h.upstreamStatus(daemon)).filter((e) => e.bind_state === 2).length === 2,
    'both upstream binds', LIMIT_MS);
});

test.after(async () => {
  for (const s of openSessions) s.destroy();
  if (browser) await browser.close();
  if (daemon) await daemon.stop();
  if (smsc) await smsc.close();
});

// A fresh page on the status page with its errors collected. `expected`
// lets through the browser's own report of a failed request that the test
// provokes (a 401, a refused connection).
async function openPage(t, { viewport = { width: 1280, height: 900 }, expected = null } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (expected && expected.test(msg.text())) return;
    errors.push(`console error: ${msg.text()}`);
  });
  t.after(async () => {
    await context.close();
    assert.deepStrictEqual(errors, [], 'no JavaScript or console errors');
  });
  await page.goto(`http://127.0.0.1:${daemon.apiPort}/ui`);
  return page;
}

async function signIn(page, secret = CLIENT_SECRET) {
  await page.locator('#signin').waitFor({ state: 'visible', timeout: LIMIT_MS });
  await page.fill('#client-id', CLIENT_ID);
  await page.fill('#client-secret', secret);
  await page.click('#signin-button');
}

async function signedIn(t, options) {
  const page = await openPage(t, options);
  await signIn(page);
  await page.locator('#status').waitFor({ state: 'visible', timeout: LIMIT_MS });
  return page;
}

async function bindESME(kind = 'transceiver') {
  const { session, resp } = await h.bindSession(daemon.smppPort, kind, MARKUP_ID, 'pw');
  openSessions.push(session);
  assert.strictEqual(resp.command_status, 0, 'the ESME binds');
  return session;
}

function esmeRow(page) {
  return page.locator('#esmes tbody tr').filter({ has: page.locator('td.id', { hasText: MARKUP_ID }) });
}

test('sign-in refuses wrong credentials and opens the page with the right ones', async (t) => {
  const page = await openPage(t, { expected: /status of 401/ });
  await signIn(page, 'wrong');
  await page.locator('#signin-message', { hasText: 'Wrong client id or secret.' })
    .waitFor({ timeout: LIMIT_MS });
  assert.ok(await page.locator('#status').isHidden(), 'no status without a token');
  assert.strictEqual(await page.evaluate(() => sessionStorage.getItem('tandrel.token')), null);

  await signIn(page);
  await page.locator('#status').waitFor({ state: 'visible', timeout: LIMIT_MS });
  const token = await page.evaluate(() => sessionStorage.getItem('tandrel.token'));
  assert.match(token, /^[0-9A-Za-z]{32}$/, 'the token is kept in sessionStorage');
  assert.strictEqual(await page.evaluate(() => localStorage.length), 0, 'nothing in localStorage');
  const doc = JSON.parse((await rest(daemon, 'GET', '/status.json', {
    headers: { Authorization: `Bearer ${token}` } })).body);
  await page.locator('#version', { hasText: doc.version }).waitFor({ timeout: LIMIT_MS });
  await page.locator('[data-target-set="ts1"] h3', { hasText: 'Main route' }).waitFor({ timeout: LIMIT_MS });
});

test('an ESME that binds is listed as plain text and leaves the list when it unbinds', async (t) => {
  const page = await signedIn(t);
  const session = await bindESME();
  const row = esmeRow(page);
  await row.waitFor({ timeout: LIMIT_MS });
  // Its system id is text, not markup: the cell holds the characters and no element.
  assert.strictEqual(await row.locator('td.id').textContent(), MARKUP_ID);
  assert.strictEqual(await page.locator('#esmes tbody b').count(), 0, 'no <b> element from the bind');
  assert.strictEqual(await row.locator('td').nth(2).textContent(), 'transceiver');
  assert.match(await row.locator('td').nth(1).textContent(), /^127\.0\.0\.1:\d+$/);

  await h.request(session, 'unbind');
  await row.waitFor({ state: 'detached', timeout: LIMIT_MS });
  await page.locator('#no-esmes').waitFor({ state: 'visible', timeout: LIMIT_MS });
});

test('the plots rise while load runs (screenshot saved)', async (t) => {
  const page = await signedIn(t);
  const session = await bindESME();
  const load = startLoad(session, 300);
  try {
    for (const key of ['submits', 'responses', 'refused', 'throttled']) {
      await page.waitForFunction((k) => {
        const card = document.querySelector(`[data-series="${k}"]`);
        return card !== null && Number(card.dataset.peak) > 0;
      }, key, { timeout: LIMIT_MS });
    }
    // A few seconds of history, so the screenshot shows a line, not a dot.
    await page.waitForFunction(() => Number(document.querySelector('[data-series="submits"]').dataset.points) >= 5,
      null, { timeout: LIMIT_MS });
    // The line itself leaves the baseline: some point sits above the bottom.
    const heights = await page.$eval('[data-series="submits"] polyline', (line) =>
      line.getAttribute('points').trim().split(/\s+/).map((p) => Number(p.split(',')[1])));
    assert.ok(heights.length >= 2, 'several points');
    assert.ok(Math.min(...heights) < 60, `the submits line rises: ${heights}`);
    await esmeRow(page).waitFor({ timeout: LIMIT_MS });
    await page.waitForFunction(() => [...document.querySelectorAll('#esmes tbody tr')]
      .some((tr) => tr.cells.length > 5 && Number(tr.cells[5].textContent.replace(/,/g, '')) > 0), null,
    { timeout: LIMIT_MS });
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'ui-status-under-load.png'), fullPage: true });
  } finally {
    load.stop();
  }
  assert.ok(load.counts().answered > 0, 'the load was answered');
});

test('a target set admin down through the REST API shows as admin down', async (t) => {
  const page = await signedIn(t);
  const row = page.locator('[data-target-set="ts1"] tr[data-target="smscB"]');
  await page.locator('[data-target-set="ts1"] tr[data-target="smscB"][data-state="bound"]')
    .waitFor({ timeout: LIMIT_MS });
  const token = await apiToken(daemon);
  const res = await rest(daemon, 'PUT', '/targetsets/ts1/targets/smscB', {
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
    body: JSON.stringify({ admindown: true }),
  });
  assert.strictEqual(res.status, 200, 'admin down accepted');
  await page.locator('[data-target-set="ts1"] tr[data-target="smscB"][data-state="admin-down"]')
    .waitFor({ timeout: LIMIT_MS });
  assert.strictEqual(await row.locator('.state').textContent(), 'admin down');
  // The other target keeps its bind.
  await page.locator('[data-target-set="ts1"] tr[data-target="smscA"][data-state="bound"]')
    .waitFor({ timeout: LIMIT_MS });
});

test('an invalid or expired token brings the sign-in form back with a message', async (t) => {
  const page = await signedIn(t, { expected: /status of 401/ });
  await page.locator('#updated:not(:empty)').waitFor({ timeout: LIMIT_MS });
  // The daemon forgets tokens when it restarts or they expire: the page's
  // token no longer opens /status.json.
  await page.evaluate(() => sessionStorage.setItem('tandrel.token', 'Z'.repeat(32)));
  await page.locator('#signin').waitFor({ state: 'visible', timeout: LIMIT_MS });
  await page.locator('#signin-message', { hasText: 'expired or is no longer valid' })
    .waitFor({ timeout: LIMIT_MS });
  assert.ok(await page.locator('#status').isHidden());
  assert.strictEqual(await page.evaluate(() => sessionStorage.getItem('tandrel.token')), null);
  // And signing in again brings the page back.
  await signIn(page);
  await page.locator('#status').waitFor({ state: 'visible', timeout: LIMIT_MS });
});

test('one request per second at most, never two at once', async (t) => {
  const context = await browser.newContext();
  t.after(() => context.close());
  // Notes when the page calls fetch for /status.json and when that call
  // settles, on the page's monotonic clock, before the page's own script runs.
  await context.addInitScript(() => {
    const real = window.fetch;
    window.statusCalls = [];
    window.fetch = function (input, init) {
      // Stamped before the real fetch starts (it may take a while to
      // return on a busy machine), as the page stamps right before its call.
      const start = performance.now();
      const promise = real.call(this, input, init);
      if (String(input).endsWith('/status.json')) {
        const call = { start, end: null };
        window.statusCalls.push(call);
        const settle = () => { call.end = performance.now(); };
        promise.then(settle, settle);
      }
      return promise;
    };
  });
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${daemon.apiPort}/ui`);
  await signIn(page);
  await page.waitForFunction(() => window.statusCalls.length >= 5, null, { timeout: LIMIT_MS });
  const calls = await page.evaluate(() => window.statusCalls);
  for (let i = 1; i < calls.length; i += 1) {
    const gap = calls[i].start - calls[i - 1].start;
    // Stamped a statement after the page's own stamp; a busy machine (the
    // sanitizer run) can stretch that statement by some milliseconds.
    assert.ok(gap >= 980, `requests ${gap.toFixed(1)} ms apart`);
    assert.ok(calls[i - 1].end !== null && calls[i].start >= calls[i - 1].end,
      'a request started before the previous one ended');
  }
});

test('the page fits a narrow screen (screenshot saved)', async (t) => {
  const page = await signedIn(t, { viewport: { width: 375, height: 800 } });
  await bindESME('receiver');
  await esmeRow(page).filter({ has: page.locator('td', { hasText: /^receiver$/ }) })
    .waitFor({ timeout: LIMIT_MS });
  await page.locator('[data-series="submits"]').waitFor({ timeout: LIMIT_MS });
  // Two sessions of one ESME (the load test's transceiver is still bound):
  // listed together, the ESME's figures in one cell spanning both rows.
  const cells = await esmeRow(page).evaluateAll((rows) => rows.map((tr) => tr.cells.length));
  assert.deepStrictEqual(cells.sort(), [4, 7], `cells per session row: ${cells}`);
  const width = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(width <= 375, `no sideways scrolling of the page (${width}px wide)`);
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, 'ui-status-narrow.png'), fullPage: true });
});

// Runs last: it stops the daemon.
test('a daemon that goes away leaves the last figures and a notice, not a blank page', async (t) => {
  const page = await signedIn(t, { expected: /ERR_CONNECTION_REFUSED/ });
  await page.locator('#updated:not(:empty)').waitFor({ timeout: LIMIT_MS });
  const updated = await page.locator('#updated').textContent();
  await daemon.stop();
  await page.locator('#banner', { hasText: 'Cannot reach the daemon; retrying.' })
    .waitFor({ state: 'visible', timeout: LIMIT_MS });
  assert.ok(await page.locator('#status').isVisible(), 'the figures stay');
  assert.strictEqual(await page.locator('#updated').textContent(), updated, 'the last update time stays');
  assert.ok(await page.locator('[data-target-set="ts1"]').isVisible());
});
