// Tableau forex: the board of the scan's pairs from the connected forex broker, one pair's quote
// and the kill-zone clock.
'use strict';

const ForexPanel = (() => {
  const h = Dom.h;
  const el = {};

  function out(id) {
    return h('div', { class: 'result', id, role: 'status' });
  }
  function button(id, text, onclick) {
    const b = h('button', { type: 'button', id }, text);
    b.addEventListener('click', () => onclick(b));
    return b;
  }

  function showBoard(rows) {
    // A list of rows is the board; an empty list or a record ({ok: false, message} or {error}) is a
    // failure and shows the program's own text in the error colour.
    const board = Array.isArray(rows) && rows.length;
    Busy.end('board', board ? { ok: true, message: rows.length + ' paires' }
      : Array.isArray(rows) ? { ok: false, message: 'Aucun broker forex connecté' }
        : rows && typeof rows === 'object' ? Object.assign({ ok: false }, rows) : { ok: false, message: 'Réponse illisible du programme' });
    Dom.clear(el.board);
    if (!board) return;
    el.board.appendChild(h('div', { class: 'table-scroll' }, h('table', { class: 'data' },
      h('thead', {}, h('tr', {}, ...['Paire', 'Bid', 'Ask', 'Spread (pips)', 'Variation'].map((x) => h('th', {}, x)))),
      h('tbody', {}, ...rows.map((r) => h('tr', { class: r && (r.error || r.ok === false) ? 'error' : null },
        h('td', {}, Fmt.text(r.pair ?? r.symbol ?? r.instrument)), h('td', {}, Fmt.num(r.bid, 5)),
        h('td', {}, Fmt.num(r.ask, 5)), h('td', {}, Fmt.num(r.spread_pips, 1)), h('td', {}, Fmt.pct(r.change_pct))))))));
  }

  function showKillZone(k) {
    Busy.end('kz', { ok: true, message: ' ' });
    if (!k) return;
    const parts = [String(k.time_utc ?? '')];
    if (k.market_closed) parts.push('marché forex fermé');
    parts.push(k.active ? 'kill zone active : ' + k.kill_zone_name : 'prochaine kill zone : ' + (k.next_kill_zone ?? '—'));
    Dom.setText(el.kz, parts.join(' — '));
    el.kz.dataset.active = k.active ? 'true' : 'false';
  }

  // The callbacks exist from the start; a push before the panel's first showing is dropped.
  Bridge.on('_onForexBoardResult', (r) => { if (el.board) showBoard(r); });
  Bridge.on('_onForexKillZoneResult', (r) => { if (el.kz) showKillZone(r); });

  function mount(root) {
    el.boardOut = out('fx-board-out');
    el.board = h('div', { id: 'fx-board' });
    el.pair = h('input', { type: 'text', id: 'fx-pair', placeholder: 'EURUSD' });
    el.quote = h('div', { id: 'fx-quote', class: 'result' });
    el.kzOut = out('fx-kz-out');
    el.kz = h('p', { id: 'fx-kz' });
    root.append(h('div', { class: 'panel-head' }, h('h1', {}, 'Tableau forex')),
      h('section', { class: 'card', dataset: { card: 'Kill zones' } }, h('h2', {}, 'Kill zones'),
        button('fx-kz-btn', 'Actualiser', (b) => Busy.callAsync('kz', b, el.kzOut, 'get_forex_kill_zone_status')), el.kzOut, el.kz),
      h('section', { class: 'card', dataset: { card: 'Tableau' } }, h('h2', {}, 'Paires'),
        button('fx-board-btn', 'Charger', (b) => Busy.callAsync('board', b, el.boardOut, 'get_forex_board')), el.boardOut, el.board),
      h('section', { class: 'card', dataset: { card: 'Quote forex' } }, h('h2', {}, 'Quote'),
        h('div', { class: 'row' }, el.pair, button('fx-quote-btn', 'Quote', async () => {
          try {
            const q = await Bridge.call('get_forex_quote', el.pair.value.trim());
            const bad = !q || !Object.keys(q).length || Busy.failed(q);
            Busy.say(el.quote, !bad
              ? String(q.pair ?? el.pair.value.toUpperCase()) + ' bid ' + Fmt.num(q.bid, 5) + ' / ask ' + Fmt.num(q.ask, 5)
              : (q && (q.message || (typeof q.error === 'string' && q.error))) || 'Quote indisponible', bad ? 'error' : null);
          } catch (e) {
            Busy.say(el.quote, 'Erreur : ' + e.message, 'error');
          }
        })), el.quote));
  }

  Shell.registerPanel('forex', { mount, show: () => Bridge.call('get_forex_kill_zone_status').catch(() => {}) });
  return {};
})();
