// The status page: signs in with the API client credentials, then asks for
// /status.json once a second (the next request only after the previous one
// has ended) and keeps the last 10 minutes of answers for the plots. Every
// text that comes from the daemon is set with textContent, never as markup.
'use strict';

(function () {
  const TOKEN_KEY = 'tandrel.token';
  const HISTORY_MS = 10 * 60 * 1000;
  const PERIOD_MS = 1000;
  const MIN_SPAN_MS = 30 * 1000;  // the plots' shortest time axis
  const REQUEST_LIMIT_MS = 10000;
  const SVG = 'http://www.w3.org/2000/svg';
  const PLOT_W = 300;
  const PLOT_H = 70;
  const SERIES = [
    { key: 'submits', label: 'Submits / s', rate: true },
    { key: 'responses', label: 'Responses / s', rate: true },
    { key: 'receipts', label: 'Receipts / s', rate: true },
    { key: 'throttled', label: 'Throttled / s', rate: true, problem: true },
    { key: 'refused', label: 'Refused / s', rate: true, problem: true },
    { key: 'failed', label: 'Failed / s', rate: true, problem: true },
    { key: 'deliverQueue', label: 'Deliver queue', rate: false },
  ];
  const STATE_TEXT = {
    bound: 'bound', connecting: 'connecting', 'admin-down': 'admin down', 'back-off': 'back-off',
    elsewhere: 'on another instance',
  };
  // Each instance writes its heartbeat every second: three missed ones mean
  // it is stuck or cut off from Redis, well before its key lapses (10 s) and
  // the others take its work over.
  const LATE_MS = 3000;

  const $ = (id) => document.getElementById(id);
  let samples = [];      // { t, startedAt, totals } in the daemon's time, oldest first
  let timer = null;
  let lastStart = -Infinity;  // performance.now() of the last status request
  let epoch = 0;         // changes on sign-in and sign-out: a late answer is dropped
  const plots = {};

  function el(tag, text, className) {
    const e = document.createElement(tag);
    if (text !== undefined && text !== null) e.textContent = String(text);
    if (className) e.className = className;
    return e;
  }

  function svgEl(tag, attrs) {
    const e = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    return e;
  }

  function count(n) {
    return Number(n || 0).toLocaleString('en');
  }

  function rateText(v) {
    if (v === null || v === undefined) return '–';
    if (v >= 10 || v === 0) return Math.round(v).toLocaleString('en');
    return v.toFixed(1);
  }

  function duration(seconds) {
    let s = Math.max(0, Math.floor(seconds));
    const d = Math.floor(s / 86400); s -= d * 86400;
    const h = Math.floor(s / 3600); s -= h * 3600;
    const m = Math.floor(s / 60); s -= m * 60;
    if (d > 0) return `${d}d ${h}h ${m}m`;
    if (h > 0) return `${h}h ${m}m ${s}s`;
    if (m > 0) return `${m}m ${s}s`;
    return `${s}s`;
  }

  function clockText(ms) {
    return new Date(ms).toLocaleString('en-GB', { hour12: false });
  }

  function byName(a, b) {
    return a < b ? -1 : a > b ? 1 : 0;
  }

  function ageText(ms) {
    if (ms < 60000) return `${(ms / 1000).toFixed(1)} s ago`;
    return `${duration(ms / 1000)} ago`;
  }

  // ---- sign-in ----

  function token() {
    return sessionStorage.getItem(TOKEN_KEY);
  }

  function stopPolling() {
    epoch += 1;
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function showSignIn(message) {
    stopPolling();
    sessionStorage.removeItem(TOKEN_KEY);
    samples = [];
    $('status').hidden = true;
    $('facts').hidden = true;
    $('signout').hidden = true;
    $('signin').hidden = false;
    $('signin-message').textContent = message || '';
    $('client-secret').value = '';
    $('signin-button').disabled = false;
    $('client-id').focus();
  }

  function showStatus() {
    $('signin').hidden = true;
    $('status').hidden = false;
    $('facts').hidden = false;
    $('signout').hidden = false;
  }

  async function signIn(event) {
    event.preventDefault();
    const id = $('client-id').value;
    const secret = $('client-secret').value;
    const body = 'grant_type=client_credentials&scope=api' +
      '&client_id=' + encodeURIComponent(id) + '&client_secret=' + encodeURIComponent(secret);
    const message = $('signin-message');
    message.textContent = 'Signing in…';
    $('signin-button').disabled = true;
    let answer = null;
    try {
      const res = await fetch('/oauth2/v1/token', {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body,
        cache: 'no-store',
      });
      if (res.status === 401) {
        message.textContent = 'Wrong client id or secret.';
      } else if (!res.ok) {
        message.textContent = `The daemon refused the sign-in (HTTP ${res.status}).`;
      } else {
        answer = await res.json();
        if (!answer || typeof answer.access_token !== 'string' || answer.access_token === '') {
          answer = null;
          message.textContent = 'The daemon gave no token.';
        }
      }
    } catch (e) {
      message.textContent = 'Cannot reach the daemon.';
    }
    $('signin-button').disabled = false;
    if (answer === null) return;
    sessionStorage.setItem(TOKEN_KEY, answer.access_token);
    $('client-secret').value = '';
    message.textContent = '';
    start();
  }

  function signOut() {
    showSignIn('Signed out.');
  }

  // ---- polling ----

  function start() {
    stopPolling();
    showStatus();
    poll(epoch);
  }

  // Never sooner than a second after the previous request began, even when
  // a timer fires a little early.
  async function poll(mine) {
    timer = null;
    const wait = lastStart + PERIOD_MS - performance.now();
    if (wait > 0) {
      timer = setTimeout(() => poll(mine), wait);
      return;
    }
    const t = token();
    if (t === null) {
      showSignIn('');
      return;
    }
    const abort = new AbortController();
    const limit = setTimeout(() => abort.abort(), REQUEST_LIMIT_MS);
    let outcome;
    try {
      // Stamped right at the request, so the spacing is that of the requests.
      lastStart = performance.now();
      const res = await fetch('/status.json', {
        headers: { Authorization: 'Bearer ' + t },
        cache: 'no-store',
        signal: abort.signal,
      });
      if (res.status === 401) {
        outcome = { signIn: true };
      } else if (!res.ok) {
        outcome = { error: `The daemon answered HTTP ${res.status}; retrying.` };
      } else {
        outcome = { doc: await res.json() };
      }
    } catch (e) {
      outcome = { error: 'Cannot reach the daemon; retrying.' };
    } finally {
      clearTimeout(limit);
    }
    if (mine !== epoch) return;  // signed out (or in again) meanwhile
    if (outcome.signIn) {
      showSignIn('Your sign-in has expired or is no longer valid. Please sign in again.');
      return;
    }
    if (outcome.doc) {
      try {
        render(outcome.doc);
        setBanner('');
      } catch (e) {
        setBanner('The daemon sent an answer this page cannot read; retrying.');
      }
    } else {
      setBanner(outcome.error);
    }
    timer = setTimeout(() => poll(mine), Math.max(0, lastStart + PERIOD_MS - performance.now()));
  }

  function setBanner(text) {
    const banner = $('banner');
    banner.textContent = text;
    banner.hidden = text === '';
  }

  // ---- rendering ----

  function render(doc) {
    $('version').textContent = `${doc.version} (${doc.buildTime})`;
    $('uptime').textContent = duration(doc.uptimeSeconds);
    const generation = $('generation');
    if (doc.configGeneration) {
      generation.textContent = 'changed ' + clockText(doc.configGeneration / 1000);
    } else {
      generation.textContent = 'as loaded at start';
    }
    generation.title = `generation ${doc.configGeneration}`;
    $('updated').textContent = clockText(doc.now);
    record(doc);
    renderPlots(doc.now);
    renderESMEs(doc);
    renderTargetSets(doc);
    renderCluster(doc);
  }

  // Keeps the answers of the last 10 minutes; a restarted daemon starts a
  // new history (its counters started again from zero).
  function record(doc) {
    const last = samples[samples.length - 1];
    if (last && (Math.abs(last.startedAt - doc.startedAt) > 2000 || doc.now <= last.t)) samples = [];
    samples.push({ t: doc.now, startedAt: doc.startedAt, totals: doc.totals });
    const oldest = doc.now - HISTORY_MS;
    while (samples.length > 0 && samples[0].t < oldest) samples.shift();
  }

  // Points of one series: counters become events per second between two
  // answers; the deliver queue is a level.
  function points(series) {
    const out = [];
    for (let i = 0; i < samples.length; i += 1) {
      const b = samples[i];
      if (!series.rate) {
        out.push({ t: b.t, v: Number(b.totals[series.key] || 0) });
        continue;
      }
      if (i === 0) continue;
      const a = samples[i - 1];
      const seconds = (b.t - a.t) / 1000;
      if (seconds <= 0) continue;
      const delta = Number(b.totals[series.key] || 0) - Number(a.totals[series.key] || 0);
      out.push({ t: b.t, v: Math.max(0, delta) / seconds });
    }
    return out;
  }

  function plotFor(series) {
    if (plots[series.key]) return plots[series.key];
    const card = el('figure', null, series.problem ? 'plot problem' : 'plot');
    card.dataset.series = series.key;
    const head = el('div', null, 'plot-head');
    const name = el('figcaption', series.label, 'plot-name');
    const value = el('span', '–', 'plot-value');
    head.append(name, value);
    const svg = svgEl('svg', {
      viewBox: `0 0 ${PLOT_W} ${PLOT_H}`, preserveAspectRatio: 'none', role: 'img',
      'aria-label': series.label + ', last 10 minutes',
    });
    const area = svgEl('polygon', { class: 'area', points: '' });
    const line = svgEl('polyline', { class: 'line', points: '' });
    svg.append(area, line);
    const axis = el('div', null, 'plot-axis');
    const left = el('span', '');
    const peak = el('span', 'peak –');
    axis.append(left, peak);
    card.append(head, svg, axis);
    $('plots').append(card);
    plots[series.key] = { card, value, area, line, peak, left };
    return plots[series.key];
  }

  // The time axis covers the history kept so far (at least 30 s), up to 10
  // minutes, so that a page just opened shows lines, not a sliver.
  function renderPlots(now) {
    const kept = samples.length > 0 ? now - samples[0].t : 0;
    const span = Math.min(HISTORY_MS, Math.max(MIN_SPAN_MS, kept));
    const from = now - span;
    const spanText = span >= 60000 ? `−${Math.round(span / 60000)} min` : `−${Math.round(span / 1000)} s`;
    for (const series of SERIES) {
      const plot = plotFor(series);
      const pts = points(series);
      const last = pts.length > 0 ? pts[pts.length - 1].v : null;
      let max = 0;
      for (const p of pts) max = Math.max(max, p.v);
      const scale = max > 0 ? max : 1;
      const coords = pts.map((p) => {
        const x = ((p.t - from) / span) * PLOT_W;
        const y = PLOT_H - 2 - (p.v / scale) * (PLOT_H - 6);
        return `${x.toFixed(1)},${y.toFixed(1)}`;
      });
      plot.line.setAttribute('points', coords.join(' '));
      if (coords.length > 0) {
        const firstX = coords[0].split(',')[0];
        const lastX = coords[coords.length - 1].split(',')[0];
        plot.area.setAttribute('points', `${firstX},${PLOT_H} ${coords.join(' ')} ${lastX},${PLOT_H}`);
      } else {
        plot.area.setAttribute('points', '');
      }
      plot.value.textContent = series.rate ? rateText(last) : count(last);
      plot.peak.textContent = 'peak ' + (series.rate ? rateText(max) : count(max));
      plot.left.textContent = spanText;
      plot.card.dataset.last = last === null ? '' : String(last);
      plot.card.dataset.peak = String(max);
      plot.card.dataset.points = String(pts.length);
    }
  }

  function cell(text, className) {
    return el('td', text, className);
  }

  // One row per session; the sessions of one ESME are listed together and
  // share its rate, throttled count and queue depth (one cell over them all).
  function renderESMEs(doc) {
    const sessions = (doc.esmes || []).slice()
      .sort((a, b) => (a.systemId < b.systemId ? -1 : a.systemId > b.systemId ? 1 : 0));
    const figures = (e) => [rateText(e.submitRate), count(e.throttled), count(e.deliverQueue)];
    const rows = [];
    for (let i = 0; i < sessions.length; i += 1) {
      const e = sessions[i];
      const tr = document.createElement('tr');
      tr.dataset.systemId = e.systemId;
      tr.append(
        cell(e.systemId, 'id'),
        cell(String(e.address).includes(':') ? `[${e.address}]:${e.port}` : `${e.address}:${e.port}`),
        cell(e.bindType),
        cell(`${clockText(e.boundSince)} (${duration((doc.now - e.boundSince) / 1000)})`),
      );
      const prev = sessions[i - 1];
      const mine = figures(e);
      if (prev && prev.systemId === e.systemId && figures(prev).join() === mine.join()) {
        // Covered by the cells of the ESME's first session.
        let first = rows.length - 1;
        while (rows[first].cells.length < 7) first -= 1;
        for (let c = 4; c < 7; c += 1) rows[first].cells[c].rowSpan += 1;
      } else {
        for (const v of mine) tr.append(cell(v, 'num'));
      }
      rows.push(tr);
    }
    $('esmes').tBodies[0].replaceChildren(...rows);
    $('esme-count').textContent = `(${rows.length})`;
    $('no-esmes').hidden = rows.length !== 0;
  }

  function stateCell(bind, now) {
    const td = document.createElement('td');
    const badge = el('span', STATE_TEXT[bind.state] || bind.state, 'state state-' + bind.state);
    td.append(badge);
    if (bind.state === 'back-off' && typeof bind.nextTry === 'number') {
      const wait = Math.ceil((bind.nextTry - now) / 1000);
      td.append(document.createTextNode(wait > 0 ? ` next try in ${wait}s` : ' next try now'));
    }
    return td;
  }

  function renderTargetSets(doc) {
    const blocks = [];
    for (const set of doc.targetSets || []) {
      const block = el('section', null, 'targetset');
      block.dataset.targetSet = set.id;
      const title = el('h3', set.name && set.name !== set.id ? `${set.id} — ${set.name}` : set.id);
      if (!set.submitsEnabled) title.append(el('span', ' (submissions disabled)', 'set-note'));
      block.append(title);
      const table = document.createElement('table');
      const head = document.createElement('tr');
      for (const [text, cls] of [['Target'], ['smscid'], ['Bind'], ['Address'], ['State'],
        ['Submit/s', 'num'], ['Answers', 'num'], ['Refusals', 'num']]) {
        head.append(el('th', text, cls));
      }
      table.createTHead().append(head);
      const body = table.createTBody();
      for (const target of set.targets || []) {
        const binds = target.binds || [];
        const span = Math.max(1, binds.length);
        const rows = binds.length > 0 ? binds : [null];
        rows.forEach((bind, i) => {
          const tr = document.createElement('tr');
          tr.dataset.target = target.name;
          if (i === 0) {
            const name = cell(target.name, 'id');
            name.rowSpan = span;
            tr.append(name);
          }
          if (bind === null) {
            const none = cell('no bind', 'empty');
            none.colSpan = 4;
            tr.append(none);
          } else {
            tr.dataset.state = bind.state;
            tr.append(cell('0x' + Number(bind.smscid).toString(16)), cell(bind.bindType),
              cell(bind.address), stateCell(bind, doc.now));
          }
          if (i === 0) {
            for (const v of [rateText(target.submitRate), count(target.answers), count(target.refusals)]) {
              const c = cell(v, 'num');
              c.rowSpan = span;
              tr.append(c);
            }
          }
          body.append(tr);
        });
      }
      if ((set.targets || []).length === 0) block.append(el('p', 'No target in this set.', 'empty'));
      else {
        const scroll = el('div', null, 'scroll');
        scroll.append(table);
        block.append(scroll);
      }
      blocks.push(block);
    }
    if (blocks.length === 0) blocks.push(el('p', 'No target set is configured.', 'empty'));
    $('targetsets').replaceChildren(...blocks);
  }

  // A cell holding one line per item, or a muted word when there is none.
  function listCell(items, none) {
    const td = document.createElement('td');
    if (items.length === 0) {
      td.append(el('span', none, 'empty'));
      return td;
    }
    const list = el('ul', null, 'lines');
    list.append(...items);
    td.append(list);
    return td;
  }

  function instanceESMEs(esmes) {
    return Object.keys(esmes || {}).sort(byName).map((name) => {
      const e = esmes[name] || {};
      const sessions = Number(e.sessions || 0);
      const li = el('li');
      li.dataset.esme = name;
      li.append(el('span', name, 'name'),
        el('span', ` ${count(sessions)} ${sessions === 1 ? 'session' : 'sessions'}` +
          ` · ${rateText(e.rate)}/s of ${rateText(e.offered)}/s offered`, 'detail'));
      return li;
    });
  }

  // A target's bindqty is shared among the live instances, so "1 of 2" is
  // that instance's part of the binds, not a shortfall.
  function instanceBinds(binds) {
    return Object.keys(binds || {}).sort(byName).map((name) => {
      const b = binds[name] || {};
      const open = Array.isArray(b.open) ? b.open : [];
      const li = el('li');
      li.dataset.target = name;
      li.dataset.open = String(open.length);
      li.append(el('span', name, 'name'), el('span', ` ${open.length} of ${count(b.bindqty)}`, 'detail'));
      if (open.length > 0) li.title = 'bind ' + open.join(', ');
      return li;
    });
  }

  // Only with the Redis backend does the daemon report the instances it
  // shares the state with; an instance of an older build reports no more
  // than its name, hence the dashes.
  function renderCluster(doc) {
    const section = $('cluster');
    if (!doc.cluster) {
      section.hidden = true;
      return;
    }
    const instances = (Array.isArray(doc.cluster.instances) ? doc.cluster.instances : []).slice()
      .sort((a, b) => byName(a.instance, b.instance));
    const rows = instances.map((s) => {
      const tr = document.createElement('tr');
      tr.dataset.instance = s.instance;
      const name = cell(s.instance, 'id');
      if (s.self) {
        tr.dataset.self = 'true';
        tr.className = 'self';
        name.append(document.createTextNode(' '), el('span', 'this instance', 'state state-self'));
      }
      const beat = document.createElement('td');
      if (typeof s.heartbeatAgeMs === 'number') {
        beat.append(document.createTextNode(ageText(s.heartbeatAgeMs)));
        if (s.heartbeatAgeMs > LATE_MS) {
          tr.dataset.late = 'true';
          beat.append(document.createTextNode(' '), el('span', 'late', 'state state-late'));
        }
      } else {
        beat.textContent = '–';
      }
      const started = typeof s.startedAt === 'number'
        ? `${clockText(s.startedAt)} (${duration((doc.now - s.startedAt) / 1000)})` : '–';
      tr.append(name, beat, cell(started), listCell(instanceESMEs(s.esmes), 'none'),
        listCell(instanceBinds(s.binds), 'none'));
      return tr;
    });
    $('instances').tBodies[0].replaceChildren(...rows);
    $('instance-count').textContent = `(${rows.length})`;
    $('no-instances').hidden = rows.length !== 0;
    section.hidden = false;
  }

  // ---- start ----

  document.addEventListener('DOMContentLoaded', () => {
    $('signin-form').addEventListener('submit', signIn);
    $('signout').addEventListener('click', signOut);
    if (token() !== null) start();
    else showSignIn('');
  });
}());
