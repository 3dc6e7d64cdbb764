// Marchés: a stock quote, the 15 top gainers with the market pulse, the crypto movers of Bitunix
// and Kraken, and the manual stock close (confirmed first) and P&L through Interactive Brokers.
'use strict';

const Fmt = (() => {
  function num(v, d) {
    return typeof v === 'number' && Number.isFinite(v) ? v.toFixed(d === undefined ? 2 : d) : '—';
  }
  function pct(v) {
    return typeof v === 'number' && Number.isFinite(v) ? (v > 0 ? '+' : '') + v.toFixed(1) + ' %' : '—';
  }
  function int(v) {
    return typeof v === 'number' && Number.isFinite(v) ? Math.round(v).toLocaleString('fr-FR') : '—';
  }
  // A P&L report in words: priced, flat, open without a price, or unreadable (never shown flat).
  function pnl(r) {
    if (!r || typeof r !== 'object') return { kind: 'error', text: 'P&L illisible' };
    if (r.error === true) return { kind: 'error', text: 'P&L illisible — ' + (r.message || 'lecture impossible') };
    if (r.flat === true) return { kind: 'flat', text: r.message || 'Aucune position ouverte' };
    if (typeof r.pnl === 'number') {
      return { kind: r.pnl >= 0 ? 'pos' : 'neg', text: 'P&L ' + (r.pnl >= 0 ? '+' : '') + r.pnl.toFixed(2) + ' $ (' +
        pct(r.pnl_pct) + ') — ' + (r.qty ?? r.units ?? '?') + ' @ ' + num(r.avg_cost, 4) };
    }
    return { kind: 'error', text: r.message || 'Position ouverte — prix indisponible' };
  }
  // A text cell: an absent or empty value reads "—", never an empty cell or a zero.
  function text(v) {
    if (v === undefined || v === null) return '—';
    if (typeof v === 'number') return Number.isFinite(v) ? String(v) : '—';
    const t = typeof v === 'object' ? JSON.stringify(v) : String(v);
    return t.trim() === '' ? '—' : t;
  }
  // A signed amount in dollars with its percentage, or "—" when the amount is unknown.
  function money(v, p) {
    if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
    return (v >= 0 ? '+' : '') + v.toFixed(2) + ' $' + (typeof p === 'number' && Number.isFinite(p) ? ' (' + pct(p) + ')' : '');
  }
  return { num, pct, int, pnl, text, money };
})();

const MarketsPanel = (() => {
  const h = Dom.h;
  const el = {};

  function table(headers, rows) {
    return h('div', { class: 'table-scroll' }, h('table', { class: 'data' }, h('thead', {}, h('tr', {}, ...headers.map((x) => h('th', {}, x)))),
      h('tbody', {}, ...rows.map((r) => h('tr', {}, ...r.map((c) => h('td', {}, c)))))));
  }

  // A list answer: its count when it has rows; an empty list is no success (a venue that is not
  // connected answers nothing); a record is the program's failure, shown in the error colour.
  function listOutcome(rows, none) {
    if (!Array.isArray(rows)) return rows && typeof rows === 'object' ? rows : { ok: false, message: 'Réponse illisible du programme' };
    return rows.length ? { ok: true, message: rows.length + ' valeurs' } : { ok: false, message: none };
  }

  function showQuote(q) {
    Busy.end('quote', { ok: true, message: ' ' });
    Dom.clear(el.quote);
    if (!q || !Object.keys(q).length) {
      el.quote.appendChild(h('p', { class: 'error' }, 'Quote indisponible'));
      return;
    }
    el.quote.appendChild(table(['Ticker', 'Dernier', 'Bid', 'Ask', 'Volume'],
      [[Fmt.text(q.ticker ?? q.symbol ?? el.quoteAsked), Fmt.num(q.last, 4), Fmt.num(q.bid, 4), Fmt.num(q.ask, 4), Fmt.int(q.volume)]]));
  }

  function showGainers(rows) {
    const closed = Array.isArray(rows) && rows.find((r) => r && r.market_closed);
    Busy.end('gainers', closed ? { ok: true, message: ' ' } : listOutcome(rows, 'Aucune valeur reçue de TWS'));
    Dom.clear(el.gainers);
    if (!Array.isArray(rows)) return;
    if (closed) {
      el.gainers.appendChild(h('p', { class: 'muted', id: 'mk-closed' }, String(closed.message || 'Marché fermé')));
      return;
    }
    el.gainers.appendChild(table(['#', 'Ticker', 'Prix', 'Variation', 'Vol. relatif', 'Volume', 'Pouls'],
      rows.slice(0, 15).map((r, i) => [String(i + 1), Fmt.text(r.ticker), Fmt.num(r.price), Fmt.pct(r.change_pct),
        Fmt.num(r.relvol, 1), Fmt.int(r.volume), Fmt.text(r.pulse_flag)])));
  }

  function showPulse(p) {
    Dom.setText(el.pulse, p ? 'Pouls du marché : ' + (p.verdict === 'alive' ? 'actif' : 'calme') +
      (p.mover ? ' — ' + p.mover + ' ' + Fmt.pct(p.max_dpx) : '') + ' (' + Fmt.text(p.new_count) + ' nouveaux)' : '');
  }

  function showMovers(key, target, venue) {
    return (rows) => {
      Busy.end(key, listOutcome(rows, 'Aucune valeur reçue de ' + venue + ' (broker connecté ?)'));
      Dom.clear(target);
      if (!Array.isArray(rows)) return;
      target.appendChild(table(['Symbole', 'Prix', 'Variation', 'Volume'],
        rows.slice(0, 10).map((r) => [Fmt.text(r.symbol ?? r.ticker), Fmt.num(r.price, 4), Fmt.pct(r.change_pct), Fmt.int(r.volume)])));
    };
  }

  function button(id, text, onclick) {
    const b = h('button', { type: 'button', id }, text);
    b.addEventListener('click', () => onclick(b));
    return b;
  }
  function out(id) {
    return h('div', { class: 'result', id, role: 'status' });
  }

  // The callbacks exist from the start; a push before the panel's first showing is dropped.
  const mounted = (fn) => (r) => { if (el.quote) fn(r); };
  Bridge.on('_onJvL2QuoteResult', mounted(showQuote));
  Bridge.on('_onTopGainersResult', mounted(showGainers));
  Bridge.on('_onMarketPulse', mounted(showPulse));
  Bridge.on('_onTopMoversCryptoResult', mounted((r) => showMovers('bitunix', el.bx, 'Bitunix')(r)));
  Bridge.on('_onTopMoversKrakenResult', mounted((r) => showMovers('kraken', el.kr, 'Kraken')(r)));
  Bridge.on('_onIbkrCloseResult', mounted((r) => {
    const ok = r && r.ok !== false && r.flat !== false;
    Busy.end('close', ok ? { ok: true, message: r.message || 'Position fermée' }
      : { ok: false, message: (r && r.message) || 'Fermeture non confirmée' + (r && r.remaining != null ? ' — reste ' + r.remaining : '') });
  }));

  function mount(root) {
    el.ticker = h('input', { type: 'text', id: 'mk-ticker', placeholder: 'Ticker' });
    el.quoteOut = out('mk-quote-out');
    el.quote = h('div', { id: 'mk-quote' });
    el.gainersOut = out('mk-gainers-out');
    el.gainers = h('div', { id: 'mk-gainers' });
    el.pulse = h('p', { id: 'mk-pulse', class: 'muted' });
    el.bxOut = out('mk-bitunix-out');
    el.bx = h('div', { id: 'mk-bitunix' });
    el.krOut = out('mk-kraken-out');
    el.kr = h('div', { id: 'mk-kraken' });
    el.closeTicker = h('input', { type: 'text', id: 'mk-close-ticker', placeholder: 'Ticker' });
    el.closeOut = out('mk-close-out');
    el.pnl = h('div', { id: 'mk-pnl', class: 'result' });
    el.confirm = h('div', { class: 'banner alert hidden', id: 'mk-close-confirm' });

    const closeAsk = button('mk-close', 'Fermer la position', () => {
      const t = el.closeTicker.value.trim().toUpperCase();
      if (!t) return Busy.say(el.closeOut, 'Ticker manquant', 'error');
      Dom.clear(el.confirm).append(h('span', {}, 'Fermer toute la position ' + t + ' au marché ? '),
        button('mk-close-yes', 'Confirmer', async (b) => {
          el.confirm.classList.add('hidden');
          await Busy.callAsync('close', b, el.closeOut, 'ibkr_close_position', t);
        }),
        button('mk-close-no', 'Annuler', () => el.confirm.classList.add('hidden')));
      el.confirm.classList.remove('hidden');
    });

    root.append(h('div', { class: 'panel-head' }, h('h1', {}, 'Marchés')),
      h('section', { class: 'card', dataset: { card: 'Quote' } }, h('h2', {}, 'Quote'), h('div', { class: 'row' }, el.ticker,
        button('mk-quote-btn', 'Quote', (b) => {
          el.quoteAsked = el.ticker.value.trim().toUpperCase();
          return Busy.callAsync('quote', b, el.quoteOut, 'get_live_quote', el.ticker.value.trim());
        })),
      el.quoteOut, el.quote),
      h('section', { class: 'card', dataset: { card: 'Top gainers' } }, h('h2', {}, 'Top gainers (TWS)'),
        button('mk-gainers-btn', 'Charger', (b) => Busy.callAsync('gainers', b, el.gainersOut, 'get_top_gainers_tws')),
        el.gainersOut, el.pulse, el.gainers),
      h('section', { class: 'card', dataset: { card: 'Crypto' } }, h('h2', {}, 'Crypto movers'),
        h('div', { class: 'row' },
          button('mk-bitunix-btn', 'Bitunix', (b) => Busy.callAsync('bitunix', b, el.bxOut, 'get_top_movers_bitunix')),
          button('mk-kraken-btn', 'Kraken', (b) => Busy.callAsync('kraken', b, el.krOut, 'get_top_movers_kraken'))),
        el.bxOut, el.bx, el.krOut, el.kr),
      h('section', { class: 'card', dataset: { card: 'Position IBKR' } }, h('h2', {}, 'Position IBKR'),
        h('div', { class: 'row' }, el.closeTicker,
          button('mk-pnl-btn', 'P&L', async () => {
            try {
              const r = Fmt.pnl(await Bridge.call('ibkr_get_pnl', el.closeTicker.value.trim()));
              Dom.setText(el.pnl, r.text);
              el.pnl.className = 'result ' + (r.kind === 'error' ? 'error' : r.kind === 'neg' ? 'neg' : r.kind === 'pos' ? 'pos' : '');
              el.pnl.dataset.kind = r.kind;
            } catch (e) {
              Dom.setText(el.pnl, 'Erreur : ' + e.message);
              el.pnl.dataset.kind = 'error';
            }
          }), closeAsk),
        el.confirm, el.closeOut, el.pnl));
  }

  Shell.registerPanel('markets', { mount });
  return {};
})();
