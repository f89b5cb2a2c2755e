// The dispatcher's operator page: the slot table and the queue, refreshed
// whenever /events reports a decision, the decisions themselves, and on
// demand a slot's thoughts. Everything that comes from outside (repositories,
// users, intents, thoughts) is set as text, never as markup.
'use strict';

(function () {
  const KINDS = ['assigned', 'queued', 'drained', 'stopped', 'freed', 'refused'];
  const ZERO_TIME = '0001-01-01T00:00:00Z';
  const MAX_FEED = 200;
  const MAX_THOUGHTS = 500;
  const MAX_THOUGHT_CHARS = 2000;

  const meta = (name) => {
    const m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.content : '';
  };
  const forgeSetting = meta('tolvex-forge-url');
  // Links only to a web address: anything else is shown as plain text.
  const forge = /^https?:\/\//i.test(forgeSetting) ? forgeSetting.replace(/\/+$/, '') : '';
  const repo = meta('tolvex-repo');

  const $ = (id) => document.getElementById(id);

  function el(tag, className, text) {
    const e = document.createElement(tag);
    if (className) e.className = className;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function cell(label, ...children) {
    const td = el('td');
    td.dataset.label = label;
    for (const c of children) td.append(c);
    return td;
  }

  // owner/name#number, linked to the forge when it is known.
  function forgeLink(repository, number, what) {
    const label = (repository || '') + '#' + number;
    const parts = (repository || '').split('/');
    if (!forge || parts.length !== 2 || !parts[0] || !parts[1]) return el('span', 'ref', label);
    const a = el('a', 'ref', label);
    a.href = forge + '/' + parts.map(encodeURIComponent).join('/') + '/' + what + '/' +
        encodeURIComponent(String(number));
    a.rel = 'noreferrer';
    return a;
  }

  function duration(ms) {
    const s = Math.max(0, Math.floor(ms / 1000));
    if (s < 60) return s + 's';
    const m = Math.floor(s / 60);
    if (m < 60) return m + 'm ' + (s % 60) + 's';
    const h = Math.floor(m / 60);
    if (h < 48) return h + 'h ' + (m % 60) + 'm';
    return Math.floor(h / 24) + 'd ' + (h % 24) + 'h';
  }

  // A cell whose text counts up from `since` (a Date), kept current by tick().
  function since(when) {
    const span = el('span', 'since');
    if (!when || isNaN(when.getTime())) {
      span.textContent = '\u2014';
      return span;
    }
    span.dataset.since = String(when.getTime());
    span.title = when.toLocaleString();
    span.textContent = duration(Date.now() - when.getTime());
    return span;
  }

  function tick() {
    for (const span of document.querySelectorAll('span.since[data-since]')) {
      span.textContent = duration(Date.now() - Number(span.dataset.since));
    }
  }

  // ---- connection state ----

  let connected = false;

  function setConnection(state) {
    const c = $('connection');
    c.textContent = state;
    c.className = 'connection ' + state;
    connected = state === 'live';
    $('main').classList.toggle('stale', state === 'disconnected');
  }

  // ---- slots and queue ----

  // When each waiting request was first queued, from the queued decisions:
  // key -> {at: the decision's time, noted: when this page learnt of it}.
  const queuedAt = new Map();
  const queueKey = (r, n) => r + '#' + n;

  function renderSlots(data) {
    const body = $('slots').tBodies[0];
    const names = Object.keys((data && data.slots) || {}).sort();
    let busy = 0;
    const rows = names.map((name) => {
      const s = data.slots[name];
      const isBusy = s.status !== 'free';
      if (isBusy) busy++;
      const tr = el('tr');
      tr.dataset.slot = name;
      tr.className = isBusy ? 'busy' : 'free';

      let issue = '';
      if (isBusy && s.assigned_repo) {
        issue = forgeLink(s.assigned_repo, s.assigned_issue || 0, 'issues');
      } else if (isBusy) {
        issue = el('span', 'muted', 'chat request');
      }
      const assigned =
          isBusy && s.assigned_at && s.assigned_at !== ZERO_TIME ? since(new Date(s.assigned_at)) : '';
      const pr = s.opened_pr ? forgeLink(s.assigned_repo || repo, s.opened_pr, 'pulls') : '';

      const button = el('button', 'thoughts-toggle', 'Thoughts');
      button.type = 'button';
      button.dataset.slot = name;
      button.setAttribute('aria-pressed', thoughtPanels.has(name) ? 'true' : 'false');
      button.addEventListener('click', () => toggleThoughts(name));

      // Marks beside the status: no new request for a cordoned slot; a
      // joined slot came by itself and goes when it stops refreshing.
      const marks = [];
      if (s.cordoned) {
        const m = el('span', 'mark cordoned', 'cordoned');
        m.title = 'Gets no new request';
        marks.push(' ', m);
      }
      if (s.joined) {
        const m = el('span', 'mark joined', 'joined');
        m.title = 'Joined by itself; last refresh ' + (s.last_refresh || 'unknown');
        marks.push(' ', m);
      }
      tr.append(cell('Slot', el('strong', 'slot-name', name)),
                cell('Status', s.lost ? el('span', 'status lost', 'lost')
                                      : el('span', 'status ' + (isBusy ? 'busy' : 'free'), s.status),
                     ...marks),
                cell('Issue', issue), cell('Assigned for', assigned), cell('Pull request', pr),
                cell('Thoughts', button));
      return tr;
    });
    body.replaceChildren(...rows);
    $('slots-empty').hidden = names.length > 0;
    $('slots-summary').textContent =
        names.length ? busy + ' of ' + names.length + ' busy' : '';
  }

  // fetchedAt: when the list was asked for; what was learnt after that may
  // not be in it yet.
  function renderQueue(list, fetchedAt) {
    const body = $('queue').tBodies[0];
    const items = Array.isArray(list) ? list : [];
    const live = new Set();
    const rows = items.map((q, i) => {
      const evt = q.evt || {};
      const key = queueKey(evt.repo || '', evt.issue || 0);
      live.add(key);
      const tr = el('tr');
      const issue = evt.repo ? forgeLink(evt.repo, evt.issue || 0, 'issues') :
                               el('span', 'muted', 'chat request');
      const title = evt.title ? el('span', 'detail', evt.title) : '';
      const who = evt.user ? el('span', 'detail', 'by ' + evt.user) : '';
      tr.append(cell('#', String(i + 1)), cell('Issue', issue, title),
                cell('Intent', el('span', '', q.intent || ''), who),
                cell('Waiting', since(queuedAt.has(key) ? queuedAt.get(key).at : null)));
      return tr;
    });
    body.replaceChildren(...rows);
    for (const [key, q] of [...queuedAt]) {
      if (!live.has(key) && q.noted < fetchedAt) queuedAt.delete(key);
    }
    $('queue').hidden = items.length === 0;
    $('queue-empty').hidden = items.length > 0;
    $('queue-summary').textContent = items.length ? String(items.length) + ' waiting' : '';
  }

  async function getJson(path) {
    const r = await fetch(path, {cache: 'no-store'});
    if (!r.ok) throw new Error(path + ': HTTP ' + r.status);
    return r.json();
  }

  // Refreshes coalesce: a burst of decisions costs one more fetch, not one each.
  let refreshing = false;
  let refreshAgain = false;

  async function refresh() {
    if (refreshing) {
      refreshAgain = true;
      return;
    }
    refreshing = true;
    try {
      do {
        refreshAgain = false;
        const fetchedAt = Date.now();
        const [slots, queue] = await Promise.all([getJson('slots'), getJson('queue')]);
        renderSlots(slots);
        renderQueue(queue, fetchedAt);
      } while (refreshAgain);
    } catch (e) {
      // The event stream reports the lost connection; the next event retries.
    } finally {
      refreshing = false;
    }
  }

  // ---- decisions ----

  let lastId = null;

  function describe(d) {
    const issue = d.repo ? forgeLink(d.repo, d.issue || 0, 'issues') : el('span', '', 'chat request');
    const slot = el('strong', '', d.slot || '');
    const parts = [];
    switch (d.kind) {
      case 'assigned':
      case 'drained':
        parts.push(issue, ' to ', slot);
        break;
      case 'queued':
        parts.push(issue, ' waits for a free slot');
        break;
      case 'stopped':
        parts.push(slot, ' stopped work on ', issue);
        break;
      case 'freed':
        parts.push(slot, d.repo ? ' released ' : ' is free', d.repo ? issue : '');
        break;
      case 'refused':
        parts.push(issue);
        break;
      default:
        parts.push(issue);
    }
    return parts;
  }

  function addDecision(d, id) {
    const li = el('li', 'decision kind-row-' + d.kind);
    li.dataset.id = String(id);
    const when = new Date(d.time);
    const time = el('time', '', isNaN(when.getTime()) ? d.time : when.toLocaleTimeString());
    time.dateTime = d.time || '';
    li.append(time, el('span', 'kind kind-' + d.kind, d.kind), ...describe(d));
    const details = [];
    if (d.user) details.push('by ' + d.user);
    if (d.intent) details.push(d.intent);
    if (d.reason) details.push(d.reason);
    if (details.length) li.append(el('span', 'detail', details.join(' \u00b7 ')));
    const feed = $('feed');
    feed.prepend(li);
    while (feed.children.length > MAX_FEED) feed.lastElementChild.remove();
    $('feed-empty').hidden = true;
  }

  function onDecision(e) {
    let d;
    try {
      d = JSON.parse(e.data);
    } catch (err) {
      return;
    }
    if (!d || typeof d !== 'object') return;
    if (e.lastEventId) lastId = e.lastEventId;
    if (d.kind === 'queued' && d.repo !== undefined) {
      const key = queueKey(d.repo || '', d.issue || 0);
      if (!queuedAt.has(key)) queuedAt.set(key, {at: new Date(d.time), noted: Date.now()});
    }
    addDecision(d, e.lastEventId);
    refresh();
  }

  // ---- the event stream, reconnecting by itself ----

  let events = null;
  let retryTimer = null;
  let retryDelay = 1000;

  function connect() {
    clearTimeout(retryTimer);
    if (events) events.close();
    // A stream the browser gave up on is opened anew from the last decision seen.
    const url = lastId !== null ? 'events?since=' + encodeURIComponent(lastId) : 'events';
    const es = new EventSource(url);
    events = es;
    es.addEventListener('open', () => {
      retryDelay = 1000;
      setConnection('live');
      refresh();
    });
    es.addEventListener('error', () => {
      if (events !== es) return;
      setConnection('disconnected');
      if (es.readyState === EventSource.CLOSED) {
        retryTimer = setTimeout(connect, retryDelay);
        retryDelay = Math.min(retryDelay * 2, 15000);
      }
    });
    for (const kind of KINDS) es.addEventListener(kind, onDecision);
  }

  // ---- thoughts ----

  const thoughtPanels = new Map();  // slot name -> {panel, source}

  function contentText(c) {
    if (c === null || c === undefined) return '';
    if (typeof c === 'string') return c;
    if (Array.isArray(c)) return c.map(blockText).filter((t) => t).join('\n');
    return JSON.stringify(c);
  }

  function blockText(b) {
    if (!b || typeof b !== 'object') return String(b);
    switch (b.type) {
      case 'text':
        return b.text || '';
      case 'thinking':
        return b.thinking || '';
      case 'tool_use':
        return '\u2192 ' + (b.name || 'tool') + ' ' + JSON.stringify(b.input || {});
      case 'tool_result':
        return contentText(b.content);
      default:
        return JSON.stringify(b);
    }
  }

  function thoughtLine(t) {
    switch (t.kind) {
      case 'init':
        return ['session', t.session_id || ''];
      case 'result':
        return ['result', (t.subtype ? t.subtype + ': ' : '') + (t.result || '')];
      case 'tool_result':
        return [t.is_error ? 'tool error' : 'tool result', contentText(t.content)];
      default:
        return [t.kind || '?', contentText(t.content)];
    }
  }

  function openThoughts(name) {
    const panel = el('article', 'thoughts-panel');
    panel.dataset.slot = name;
    const head = el('header');
    const title = el('h3', '', name);
    const state = el('span', 'thoughts-state', 'connecting');
    const close = el('button', 'thoughts-close', 'Close');
    close.type = 'button';
    close.addEventListener('click', () => toggleThoughts(name));
    head.append(title, state, close);
    const log = el('ol', 'thoughts-log');
    panel.append(head, log);
    $('thoughts').append(panel);
    $('thoughts-section').hidden = false;

    const source = new EventSource('slots/' + encodeURIComponent(name) + '/thoughts');
    source.addEventListener('open', () => {
      // The slot replays its session from the start on every connection.
      log.replaceChildren();
      state.textContent = 'live';
    });
    source.addEventListener('message', (e) => {
      let t;
      try {
        t = JSON.parse(e.data);
      } catch (err) {
        return;
      }
      if (!t || typeof t !== 'object') return;
      const [kind, text] = thoughtLine(t);
      const clipped = text.length > MAX_THOUGHT_CHARS ? text.slice(0, MAX_THOUGHT_CHARS) + '\u2026' : text;
      const atBottom = log.scrollTop + log.clientHeight >= log.scrollHeight - 4;
      const li = el('li', 'thought');
      li.append(el('span', 'tkind', kind), el('span', 'ttext', clipped));
      log.append(li);
      while (log.children.length > MAX_THOUGHTS) log.firstElementChild.remove();
      if (atBottom) log.scrollTop = log.scrollHeight;
    });
    source.addEventListener('error', () => {
      state.textContent = source.readyState === EventSource.CLOSED ?
          'unavailable (close and open to retry)' :
          'disconnected, retrying';
    });
    thoughtPanels.set(name, {panel, source});
  }

  function toggleThoughts(name) {
    const open = thoughtPanels.get(name);
    if (open) {
      open.source.close();
      open.panel.remove();
      thoughtPanels.delete(name);
      $('thoughts-section').hidden = thoughtPanels.size === 0;
    } else {
      openThoughts(name);
    }
    for (const b of document.querySelectorAll('button.thoughts-toggle')) {
      b.setAttribute('aria-pressed', thoughtPanels.has(b.dataset.slot) ? 'true' : 'false');
    }
  }

  // ---- start ----

  $('repo').textContent = repo ? 'for ' + repo : '';
  setConnection('connecting');
  connect();
  refresh();
  setInterval(tick, 1000);
  // Durations and data stay right even when nothing happens for a while.
  setInterval(() => {
    if (connected) refresh();
  }, 30000);
})();
