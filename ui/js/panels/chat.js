// The chat line: a command about a ticker (or a Zavaz Aroru board) in a mode, its pending state
// with the seconds elapsed until `_onCmdResult`, and each answer rendered by its type. Whatever
// the model or a peer wrote is set as text: no answer ever becomes markup.
'use strict';

const ChatPanel = (() => {
  const { h, clear, setText } = Dom;
  const MODES = [['intraday', 'Intraday'], ['crypto', 'Crypto'], ['forex', 'Forex'], ['alpha-board', 'Zavaz Aroru']];
  const CLASSES = ['go', 'caution', 'notrade', 'fade', 'scalp'];
  const MAX_DEPTH = 6;
  let el = null;
  let pending = null;  // {command, mode, started, timer}

  function q(sel) {
    return el.querySelector(sel);
  }
  function text(v) {
    if (v === undefined || v === null) return '';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }
  function isWebAddress(url) {
    return typeof url === 'string' && /^https?:\/\/\S+$/i.test(url);
  }
  function cost(rec) {
    const c = rec && rec.token_stats && rec.token_stats.cost_usd;
    return typeof c === 'number' && Number.isFinite(c) ? h('div', { class: 'chat-cost muted' }, 'Coût : $' + c.toFixed(5)) : null;
  }

  function mount(section) {
    el = section;
    section.appendChild(h('div', { class: 'panel-head' }, h('h1', {}, 'Chat')));
    section.appendChild(h('form', { id: 'chat-form', class: 'row-form', onsubmit: (ev) => { ev.preventDefault(); send(); } },
      h('select', { id: 'chat-mode' }, MODES.map(([v, label]) => h('option', { value: v }, label))),
      h('input', { id: 'chat-cmd', class: 'chat-input', placeholder: 'ex : détail score ACME, update ACME, briefing', maxlength: '300', autocomplete: 'off' }),
      h('button', { id: 'chat-send', type: 'submit' }, 'Envoyer'),
      h('span', { id: 'chat-status', class: 'muted' })));
    section.appendChild(h('div', { id: 'chat-log', class: 'chat-log' }));
    Bridge.on('_onCmdResult', onResult);
  }

  function tick() {
    if (!pending) return;
    const s = Math.floor((Date.now() - pending.started) / 1000);
    setText(q('#chat-status'), 'Commande en cours : ' + pending.command + ' [' + pending.mode + '] — ' + s + ' s');
  }
  function endPending() {
    const was = pending;
    if (pending) clearInterval(pending.timer);
    pending = null;
    q('#chat-send').disabled = false;
    setText(q('#chat-status'), '');
    return was;
  }

  async function send() {
    if (pending) return;
    const command = q('#chat-cmd').value.trim();
    if (!command) {
      setText(q('#chat-status'), 'Tape une commande.');
      return;
    }
    pending = { command, mode: q('#chat-mode').value, started: Date.now(), timer: setInterval(tick, 1000) };
    q('#chat-send').disabled = true;
    tick();
    try {
      await Bridge.call('execute_command', command, pending.mode);
    } catch (e) {
      const was = endPending();
      addEntry(was ? was.command : command, h('div', { class: 'error-box' }, 'Commande impossible : ' + e.message));
    }
  }

  function addEntry(command, body) {
    const log = q('#chat-log');
    log.insertBefore(h('article', { class: 'chat-entry' }, h('div', { class: 'chat-cmd muted' }, '› ' + command), body), log.firstChild);
  }

  function onResult(rec) {
    const was = endPending();
    addEntry(was ? was.command : '', render(rec));
  }

  // One answer, by its type.
  function render(rec) {
    if (!rec || typeof rec !== 'object' || Array.isArray(rec)) return h('div', { class: 'error-box' }, 'Réponse illisible');
    const type = rec.type;
    if (type === undefined && rec.error !== undefined) return h('div', { class: 'error-box chat-error' }, text(rec.error));
    if (type === 'news') return renderNews(rec);
    if (type === 'info') return h('div', { class: 'chat-result', dataset: { type: 'info' } }, h('div', { class: 'chat-text' }, text(rec.content)));
    if (type === 'squeeze') return renderSqueeze(rec);
    if (type === 'update_result') return renderUpdate(rec);
    if (type === 'alpha') return renderAlpha(rec);
    if (type === undefined && rec.verdict_title !== undefined) return renderUpdate(rec);  // a reloaded card
    return h('div', { class: 'chat-result', dataset: { type: 'other' } }, renderValue(rec, 0));
  }

  function renderNews(rec) {
    return h('div', { class: 'chat-result', dataset: { type: 'news' } },
      h('div', { class: 'chat-text' }, text(rec.content)),
      isWebAddress(rec.url)
        ? h('button', { type: 'button', class: 'chat-link', onclick: () => Bridge.call('open_url', rec.url).catch(() => {}) }, 'Ouvrir la source')
        : h('span', { class: 'muted' }, 'Pas de lien'));
  }

  function renderSqueeze(rec) {
    return h('div', { class: 'chat-result', dataset: { type: 'squeeze' } },
      h('div', { class: 'chat-squeeze-head' }, h('strong', { class: 'chat-score' }, text(rec.score)), ' ', h('span', { class: 'chat-status' }, text(rec.status))),
      h('pre', { class: 'chat-pre' }, text(rec.details)));
  }

  function renderUpdate(rec) {
    const cls = CLASSES.includes(rec.verdict_class) ? rec.verdict_class : 'other';
    const signals = Array.isArray(rec.signals) ? rec.signals : [];
    return h('article', { class: 'chat-result verdict-card verdict-' + cls, dataset: { type: 'update_result', verdict: cls } },
      h('header', {},
        h('div', { class: 'card-ticker' }, text(rec.ticker)),
        h('div', { class: 'card-stars' }, text(rec.stars)),
        h('div', { class: 'card-title' }, text(rec.verdict_title)),
        h('div', { class: 'card-sub' }, text(rec.verdict_sub))),
      rec.new_news_found === true ? h('div', { class: 'chat-new-news' }, '🆕 nouvelle news') : null,
      h('dl', { class: 'card-fields' },
        h('dt', {}, 'Score'), h('dd', {}, text(rec.score_detail)),
        h('dt', {}, 'News'), h('dd', {}, text(rec.news_summary)),
        h('dt', {}, 'Sizing'), h('dd', {}, text(rec.sizing))),
      h('ul', { class: 'card-signals' }, signals.map((s) => h('li', {},
        text(s && s.icon), ' ', h('strong', {}, text(s && s.label)), ' ', text(s && s.detail)))),
      cost(rec));
  }

  function renderAlpha(rec) {
    if (rec.cmd === 'error') {
      return h('div', { class: 'chat-result', dataset: { type: 'alpha-error' } },
        h('div', { class: 'error-box' }, text(rec.error)),
        rec.raw !== undefined ? h('pre', { class: 'chat-pre chat-raw' }, text(rec.raw)) : null,
        cost(rec));
    }
    const rest = {};
    for (const [k, v] of Object.entries(rec)) if (k !== 'type' && k !== 'token_stats') rest[k] = v;
    return h('div', { class: 'chat-result', dataset: { type: 'alpha' } }, renderValue(rest, 0), cost(rec));
  }

  // Whatever keys the model gave: objects as lists of keys and values, lists as lists, the rest as text.
  function renderValue(v, depth) {
    if (v === null || typeof v !== 'object') return h('span', { class: 'chat-text' }, text(v));
    if (depth >= MAX_DEPTH) return h('span', { class: 'chat-text' }, text(v));
    if (Array.isArray(v)) return h('ul', { class: 'chat-list' }, v.map((x) => h('li', {}, renderValue(x, depth + 1))));
    return h('dl', { class: 'chat-kv' }, Object.entries(v).flatMap(([k, x]) => [h('dt', {}, k), h('dd', {}, renderValue(x, depth + 1))]));
  }

  Shell.registerPanel('chat', { mount });
  return { render };
})();
