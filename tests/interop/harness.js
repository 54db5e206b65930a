// Shared helpers of the interop tests: a real daemon in a temporary directory,
// free ports, and promise wrappers around the smpp package. Every wait is
// bounded so a broken build fails instead of hanging.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const smpp = require('smpp');

const EXE = process.env.TANDREL_EXE || path.resolve(__dirname, '../../build/tandrel');

// Ports are reserved below the kernel's ephemeral range (which listen(0) and
// outgoing connections draw from) and claimed among the test processes
// running at once by a symbolic link per port whose target is the claiming
// process id; a claim whose process is gone is taken over. One process never
// hands out a port twice, so a daemon still reconnecting to a port it was
// given reaches nobody else's server. The C++ tests claim the same way.
const PORT_CLAIMS = '/tmp/tandrel-test-ports';
const RESERVED_SPAN = 12000;
let nextCandidate = 0;

function reservedRange() {
  let low = 32768;
  try {
    const [a] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
    if (a > 1024) low = a;
  } catch { /* the default range */ }
  return [Math.max(1024, low - RESERVED_SPAN), low];
}

function alive(pid) {
  if (!(pid > 0)) return false;
  try { process.kill(pid, 0); return true; } catch (e) { return e.code === 'EPERM'; }
}

function claimPort(port) {
  const file = `${PORT_CLAIMS}/${port}`;
  const self = String(process.pid);
  try { fs.symlinkSync(self, file); return true; } catch (e) { if (e.code !== 'EEXIST') return false; }
  let owner;
  try { owner = fs.readlinkSync(file); } catch { return false; }
  if (alive(Number(owner))) return false;
  const mine = `${file}.${self}`;
  try {
    try { fs.unlinkSync(mine); } catch { /* none */ }
    fs.symlinkSync(self, mine);
    fs.renameSync(mine, file);
    return fs.readlinkSync(file) === self;
  } catch { return false; }
}

function bindable(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.once('error', () => resolve(false));
    srv.listen(port, '0.0.0.0', () => srv.close(() => resolve(true)));
  });
}

async function freePort() {
  const [first, end] = reservedRange();
  if (nextCandidate === 0) {
    fs.mkdirSync(PORT_CLAIMS, { recursive: true, mode: 0o1777 });
    try { fs.chmodSync(PORT_CLAIMS, 0o1777); } catch { /* another user's directory */ }
    nextCandidate = first + ((process.pid * 2654435761) % (end - first));
  }
  for (let tried = 0; tried < end - first; ++tried) {
    const port = nextCandidate;
    nextCandidate = nextCandidate + 1 >= end ? first : nextCandidate + 1;
    if (claimPort(port) && await bindable(port)) return port;
  }
  throw new Error('no free test port left');
}

async function waitFor(cond, what, limitMs = 10000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    if (await cond()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function canConnect(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect(port, host);
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// True when this host can bind the IPv6 loopback address.
function hasIPv6Loopback() {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.on('error', () => resolve(false));
    srv.listen(0, '::1', () => srv.close(() => resolve(true)));
  });
}

// Starts the daemon with `config` (an object; "base" gets free api/smpp ports
// unless given). `files` are written beside tandrel.conf (name -> text);
// `host` is the address the readiness check and the REST helpers use.
// Resolves once the SMPP port accepts connections.
async function startDaemon(config, { files = {}, host = '127.0.0.1', apiHost } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tandrel-interop-'));
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), text);
  const base = Object.assign({}, config.base || {});
  if (base['api.port'] === undefined) base['api.port'] = await freePort();
  if (base['smpp.port'] === undefined) base['smpp.port'] = await freePort();
  if (base['api.address'] === undefined) base['api.address'] = '127.0.0.1';
  const doc = Object.assign({}, config, { base });
  fs.writeFileSync(path.join(dir, 'tandrel.conf'), JSON.stringify(doc, null, 2) + '\n');
  const child = spawn(EXE, [], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const daemon = {
    dir,
    smppPort: base['smpp.port'],
    apiPort: base['api.port'],
    apiHost: apiHost || base['api.address'],
    output: () => out,
    signal: (sig) => child.kill(sig),
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      const code = await Promise.race([exited, new Promise((r) => setTimeout(() => r('timeout'), 10000).unref())]);
      if (code === 'timeout') child.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
      return code;
    },
  };
  try {
    await waitFor(() => canConnect(daemon.smppPort, host), 'the SMPP port');
  } catch (e) {
    await daemon.stop();
    throw new Error(`${e.message}\n--- daemon output ---\n${out}`);
  }
  return daemon;
}

// Connects an smpp.Session to the daemon; resolves when the socket is open
// (with `tls`, once the handshake is done). Options: host, and for TLS the
// options of node's tls.connect (ca, cert, key, servername...).
function connect(port, { host = '127.0.0.1', tls = null } = {}) {
  return new Promise((resolve, reject) => {
    const options = Object.assign({ host, port, auto_enquire_link_period: 0 }, tls || {});
    if (tls) options.tls = true;
    const session = smpp.connect(options);
    session.on('error', reject);
    session.on(tls ? 'secureConnect' : 'connect', () => resolve(session));
  });
}

// Sends one request PDU and resolves with its response PDU.
function request(session, command, fields = {}, limitMs = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no response to ${command}`)), limitMs);
    session[command](fields, (pdu) => { clearTimeout(timer); resolve(pdu); });
  });
}

// Resolves with the next PDU of the given command the peer sends us.
function nextPDU(session, command, limitMs = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${command} arrived`)), limitMs);
    session.once(command, (pdu) => { clearTimeout(timer); resolve(pdu); });
  });
}

function closed(session, limitMs = 5000) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('session stayed open')), limitMs);
    session.once('close', () => { clearTimeout(timer); resolve(); });
  });
}

// Connects and binds in one step; `kind` is "transmitter", "receiver" or
// "transceiver". Resolves with { session, resp } whatever the bind status.
async function bindSession(port, kind, systemId, password, extra = {}, how = {}) {
  const session = await connect(port, how);
  const resp = await request(session, `bind_${kind}`,
    Object.assign({ system_id: systemId, password, interface_version: 0x34 }, extra));
  return { session, resp };
}

// Records every PDU of `command` the peer sends on `session`, answering each
// with its response when `respond` is set (a function may choose the
// response fields per PDU). wait(n) resolves once n have arrived.
function collect(session, command, respond = true) {
  const pdus = [];
  session.on(command, (pdu) => {
    pdus.push(pdu);
    if (respond) {
      const fields = typeof respond === 'function' ? respond(pdu) : {};
      session.send(pdu.response(fields));
    }
  });
  return {
    pdus,
    wait: (n, limitMs = 10000) => waitFor(() => pdus.length >= n, `${n} ${command}`, limitMs),
  };
}

// The text of a short_message as the package decodes it (an object with
// `message` for deliver_sm and submit_sm, a Buffer or string otherwise).
function messageText(pdu) {
  const sm = pdu.short_message;
  if (sm === undefined || sm === null) return '';
  if (typeof sm === 'string') return sm;
  if (Buffer.isBuffer(sm)) return sm.toString('latin1');
  const m = sm.message;
  return Buffer.isBuffer(m) ? m.toString('latin1') : String(m);
}

// An SMSC made of the package's server on a free port. `onSession` sees each
// session the daemon opens; `sessions` lists them in connection order.
// Options: host to listen on, tls ({key, cert, ...}: a TLS server).
async function startSMSC(onSession, { host = '127.0.0.1', tls = null } = {}) {
  const port = await freePort();
  const sessions = [];
  const server = smpp.createServer(tls || {}, (session) => {
    sessions.push(session);
    session.on('error', () => {});
    onSession(session);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  return {
    port,
    sessions,
    close() {
      for (const s of sessions) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// GET on the daemon's REST port; resolves with the body text of a 200.
function httpGet(daemon, path) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: daemon.apiHost, port: daemon.apiPort, path, timeout: 5000 }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        if (res.statusCode === 200) resolve(body);
        else reject(new Error(`GET ${path}: HTTP ${res.statusCode}`));
      });
    });
    req.on('timeout', () => req.destroy(new Error(`no answer to GET ${path}`)));
    req.on('error', reject);
  });
}

// Reads the daemon's Prometheus exposition; resolves with the value of the
// sample whose name and labels equal `sample` (null when absent).
async function metric(daemon, sample) {
  const body = await httpGet(daemon, '/metrics');
  // A sample line is "name{labels} value" with an optional timestamp.
  for (const line of body.split('\n')) {
    if (!line.startsWith(sample + ' ')) continue;
    return Number(line.slice(sample.length + 1).split(' ')[0]);
  }
  return null;
}

// The upstream status report's entries ("/status" needs no token).
async function upstreamStatus(daemon) {
  return JSON.parse(await httpGet(daemon, '/status')).statusReport || [];
}

// An SMSC behaviour for startSMSC: accepts the daemon's bind, answers
// enquire_link and unbind, records binds and submissions in `state`, and
// answers each submit_sm with the id "npm-<n><idSuffix>", or with the status
// `state.refuse(pdu)` maps the submission to when it gives one.
function smscBehaviour(state, idSuffix = '') {
  return (session) => {
    session.on('bind_transceiver', (pdu) => {
      state.binds.push(pdu);
      session.send(pdu.response({ system_id: 'npmsmsc' }));
    });
    session.on('enquire_link', (pdu) => session.send(pdu.response()));
    session.on('unbind', (pdu) => session.send(pdu.response()));
    session.on('submit_sm', (pdu) => {
      state.submits.push(pdu);
      const status = state.refuse ? state.refuse(pdu) : 0;
      if (status) {
        session.send(pdu.response({ command_status: status }));
      } else {
        session.send(pdu.response({ message_id: `npm-${state.submits.length}${idSuffix}` }));
      }
    });
  };
}

// The "targetsets" of a daemon whose one target set (id) binds once to the
// npm SMSC on port.
function smscTargetSets(port, id = 'ts1') {
  return [{
    id, name: id, submits_enabled: true,
    targets: [{
      name: 'npmsmsc', host: '127.0.0.1', port, bindqty: 1, systemid: 'tandrel',
      password: 'uppw', systemtype: '', weight: 1, admindown: false,
    }],
  }];
}

// Adds the end of the daemon's output to a failure, so the log that explains
// it is in the test report.
function withDaemonOutput(e, daemon) {
  if (daemon) e.message += `\n--- daemon output ---\n${daemon.output().slice(-4000)}`;
  return e;
}

module.exports = {
  smpp, EXE, freePort, waitFor, hasIPv6Loopback, canConnect, startDaemon, connect, request, nextPDU, closed,
  bindSession, collect, messageText, startSMSC, httpGet, metric, upstreamStatus, smscBehaviour,
  smscTargetSets, withDaemonOutput,
};
