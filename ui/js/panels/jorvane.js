// Jorvane: the engine's controls (start, stop), every status push (state, position, candidate,
// day P&L against its limits, the 50 newest events, the ranked list, the session cost), the
// approval banner with its editable values and one sound per new approval, the close-failed
// banner with its reconciliation, the direct trade, the daily watchlist, the one-off scans and
// the pre-market list.
'use strict';

const JorvanePanel = (() => {
  const h = Dom.h;
  const el = {};
  let market = 'intraday';
  let lastApprovalKey = null;
  let sounds = 0;
  let lastStatus = null;
  // Set when the engine accepted a start: the next status tells whether the session still runs.
  let startAccepted = false;

  function out(id) {
    return h('div', { class: 'result', id, role: 'status' });
  }
  function button(id, text, onclick, cls) {
    const b = h('button', { type: 'button', id, class: cls });
    Dom.setText(b, text);
    b.addEventListener('click', () => onclick(b));
    return b;
  }
  function input(id, placeholder, value) {
    const i = h('input', { type: 'text', id, placeholder });
    if (value !== undefined) i.value = value;
    return i;
  }
  function field(label, control) {
    return h('label', { class: 'field', for: control.id }, h('span', {}, label), control);
  }
  function kv(pairs) {
    return h('table', { class: 'data kv' }, h('tbody', {}, ...pairs.map(([k, v]) => h('tr', {}, h('th', {}, k), h('td', {}, Fmt.text(v))))));
  }

  // A short tone (no sound file needed); a page without audio just stays silent.
  function beep() {
    sounds += 1;
    try {
      const Ctx = window.AudioContext || window.webkitAudioContext;
      if (!Ctx) return;
      const ctx = new Ctx();
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.frequency.value = 880;
      gain.gain.value = 0.15;
      osc.connect(gain).connect(ctx.destination);
      osc.start();
      osc.stop(ctx.currentTime + 0.35);
      osc.onended = () => ctx.close();
    } catch (_) {
      // no audio device
    }
  }

  function approvalKey(c) {
    return [c.ticker, c.entry, c.stop, c.target, c.quote_ts, c.scan_time].map(String).join('|');
  }

  function showApproval(s) {
    const c = s && s.candidate;
    const waiting = !!(s && s.pending_approval && c && typeof c === 'object');
    el.approval.classList.toggle('hidden', !waiting);
    if (!waiting) {
      lastApprovalKey = null;
      return;
    }
    const key = approvalKey(c);
    if (key === lastApprovalKey) return; // the same candidate again: the trader's edits stay
    lastApprovalKey = key;
    Busy.say(el.apOut, '', null);
    beep();
    Dom.setText(el.apTitle, 'Approbation requise : ' + String(c.ticker ?? '?') + (c.score !== undefined ? ' — score ' + String(c.score) : ''));
    Dom.setText(el.apReason, String(c.rationale ?? c.verdict_sub ?? c.reason ?? ''));
    el.apEntry.value = c.entry ?? '';
    el.apStop.value = c.stop ?? '';
    el.apTarget.value = c.target ?? '';
    el.apQty.value = c.qty ?? c.shares ?? '';
  }

  function showCloseFailed(s) {
    const f = s && s.close_failed;
    el.closeFailed.classList.toggle('hidden', !f);
    if (!f) return;
    Dom.setText(el.cfText, '⚠️ Fermeture non confirmée : ' + String(f.ticker ?? '?') + ' — ' + String(f.reason ?? '') +
      (f.remaining !== undefined && f.remaining !== null ? ' (reste ' + String(f.remaining) + ')' : ' (reste inconnu)'));
  }

  function showStatus(s) {
    if (!s || typeof s !== 'object') return;
    if (s.ok === false && s.message && !s.state) return Busy.say(el.statusOut, s.message, 'error');
    lastStatus = s;
    if (typeof s.market_mode === 'string') market = s.market_mode;
    Dom.setText(el.state, String(s.state ?? '?') + (s.active ? ' — actif' : ' — arrêté') +
      ' — ' + String(s.broker ?? 'aucun broker') + ' (' + String(s.data_tier ?? '') + ') — ' + String(s.market_mode ?? ''));
    el.state.dataset.state = String(s.state ?? '');
    const p = s.position;
    Dom.clear(el.position).appendChild(p && typeof p === 'object'
      ? kv([['Ticker', p.ticker ?? p.pair], ['Quantité', p.qty ?? p.units], ['Entrée', Fmt.num(p.entry, 4)],
        ['Stop', Fmt.num(p.stop, 4)], ['Objectif', Fmt.num(p.target, 4)], ['P&L', Fmt.money(p.pnl, p.pnl_pct)]])
      : h('p', { class: 'muted' }, 'Aucune position'));
    const c = s.candidate;
    Dom.clear(el.candidate).appendChild(c && typeof c === 'object'
      ? kv([['Candidat', c.ticker ?? c.pair], ['Entrée', Fmt.num(c.entry, 4)], ['Stop', Fmt.num(c.stop, 4)],
        ['Objectif', Fmt.num(c.target, 4)], ['Score', c.score]])
      : h('p', { class: 'muted' }, 'Aucun candidat'));
    const pnl = typeof s.daily_pnl === 'number' ? s.daily_pnl : null;
    Dom.clear(el.limits).appendChild(kv([
      ['P&L du jour', (pnl === null ? '—' : (pnl >= 0 ? '+' : '') + pnl.toFixed(2) + ' $') + ' / limite ' + Fmt.num(s.loss_limit) + ' $'],
      ['Trades', Fmt.text(s.trades_today) + ' / ' + (s.max_trades ? String(s.max_trades) : '∞')],
      ['Coût IA de la session', Fmt.num(s.session_cost_usd, 4) + ' $ (' + Fmt.text(s.session_scans) + ' scans)'],
    ]));
    el.limits.dataset.pnl = pnl === null ? '' : String(pnl);
    const log = Array.isArray(s.log) ? s.log.slice(-50) : [];
    Dom.clear(el.events);
    for (const e of log.slice().reverse()) {
      el.events.appendChild(h('li', { class: 'ev ev-' + String(e.level ?? '').toLowerCase() },
        h('span', { class: 'muted' }, String(e.ts ?? '') + ' '), h('b', {}, String(e.event ?? '')), ' ', String(e.detail ?? '')));
    }
    const ranked = Array.isArray(s.ranked) ? s.ranked : [];
    Dom.clear(el.ranked);
    if (ranked.length) {
      el.ranked.appendChild(h('div', { class: 'table-scroll' }, h('table', { class: 'data' },
        h('thead', {}, h('tr', {}, h('th', {}, '#'), h('th', {}, 'Ticker'), h('th', {}, 'Score'), h('th', {}, 'Avis'))),
        h('tbody', {}, ...ranked.map((r, i) => h('tr', {}, h('td', {}, String(i + 1)), h('td', {}, Fmt.text(r.ticker)),
          h('td', {}, Fmt.text(r.score)), h('td', {}, Fmt.text(r.verdict ?? r.reason ?? r.note))))))));
    }
    showApproval(s);
    showCloseFailed(s);
    if (startAccepted) {
      startAccepted = false;
      // The engine may end a session it has just accepted (a closed market): the start line then
      // says so, with the engine's last word, instead of the start's "démarre".
      if (!s.active) {
        const last = log.length ? log[log.length - 1] : null;
        Busy.say(el.startOut, 'Session arrêtée par JORVANE — état ' + String(s.state ?? '?') +
          (last ? ' — ' + String(last.event ?? '') + ' : ' + String(last.detail ?? '') : ''), 'error');
      }
    }
  }

  function refresh() {
    return Bridge.call('jorvane_status', '_onJvStatusResult', market).catch((e) => Busy.say(el.statusOut, 'Erreur : ' + e.message, 'error'));
  }

  function showScan(key) {
    return (r) => {
      Busy.end('scan', r && r.status === 'error' ? { ok: false, message: r.message || 'Erreur de scan' }
        : { ok: true, message: String((r && (r.message || r.status)) || 'Scan terminé') });
      Dom.clear(el.scanResult);
      if (!r || typeof r !== 'object') return;
      const c = r.candidate;
      if (c && typeof c === 'object') {
        el.scanResult.appendChild(kv([['Candidat', c.ticker ?? c.pair], ['Entrée', Fmt.num(c.entry, 5)],
          ['Stop', Fmt.num(c.stop, 5)], ['Objectif', Fmt.num(c.target, 5)], ['Score', c.score]]));
      }
      el.scanResult.dataset.kind = key;
    };
  }

  function renderWatchlist(list) {
    Dom.clear(el.wl);
    for (const w of Array.isArray(list) ? list : []) {
      const t = String(w.ticker ?? '');
      const label = String(w.icon ?? '') + ' ' + t + ' — ' + Fmt.text(w.reason);
      el.wl.appendChild(h('li', { title: label }, h('span', {}, label),
        button('', '×', async () => { await Bridge.call('jv_remove_from_watchlist', t); loadWatchlist(); }, 'small')));
    }
  }
  async function loadWatchlist() {
    try {
      renderWatchlist(await Bridge.call('get_watchlist'));
    } catch (e) {
      Busy.say(el.wlOut, 'Erreur : ' + e.message, 'error');
    }
  }

  function showPremarket(r) {
    Dom.clear(el.pm);
    if (!r || typeof r !== 'object') return;
    if (r.error) return el.pm.appendChild(h('p', { class: 'muted' }, String(r.error)));
    if (r.type === 'premarket_intel_end') {
      return el.pm.appendChild(h('p', {}, 'Pré-marché terminé — fenêtres ' + (Array.isArray(r.windows) ? r.windows.join(', ') : '')));
    }
    el.pm.appendChild(h('p', {}, 'Top pick : ' + String(r.top_pick ?? '—') + (r.top_pick_reason ? ' — ' + String(r.top_pick_reason) : '')));
    if (r.macro_bias) el.pm.appendChild(h('p', { class: 'muted' }, 'Macro : ' + String(r.macro_bias) + ' — ' + String(r.macro_notes ?? '')));
    const wl = Array.isArray(r.watchlist) ? r.watchlist : [];
    if (wl.length) {
      el.pm.appendChild(h('div', { class: 'table-scroll' }, h('table', { class: 'data', id: 'jv-pm-table' },
        h('thead', {}, h('tr', {}, ...['Ticker', 'Modif.', 'Score', 'Stratégie', 'Niveau', 'Bull trap', 'Invalidation'].map((x) => h('th', {}, x)))),
        h('tbody', {}, ...wl.map((w) => h('tr', {}, ...[w.ticker, w.pm_modifier, w.score_jv, w.open_strategy, w.watch_level,
          w.bull_trap_risk, w.invalidation].map((v) => h('td', {}, Fmt.text(v)))))))));
    }
  }

  // Pushes may come before the panel is first shown (the engine pushes after every event): the
  // callbacks exist from the start and keep the last status for the panel's first showing.
  const whenMounted = (fn) => (r) => { if (el.state) fn(r); };
  Bridge.on('_onJvStatusResult', (s) => (el.state ? showStatus(s) : (lastStatus = s)));
  Bridge.on('_onJvL2StatusResult', (s) => (el.state ? showStatus(s) : (lastStatus = s)));
  Bridge.on('_onJvStartResult', whenMounted((r) => {
    Busy.end('start', r);
    startAccepted = !Busy.failed(r);
    refresh();
  }));
  Bridge.on('_onJvStopResult', whenMounted((r) => { Busy.end('stop', r); refresh(); }));
  Bridge.on('_onJvApproveResult', whenMounted((r) => { Busy.end('approve', r); refresh(); }));
  Bridge.on('_onJvRejectResult', whenMounted((r) => { Busy.end('reject', r); refresh(); }));
  Bridge.on('_onJvReconcileResult', whenMounted((r) => {
    Busy.end('reconcile', r && r.ok ? { ok: true, message: String(r.reconciled ?? 0) + ' entrée(s) réconciliée(s)' } : r);
    refresh();
  }));
  Bridge.on('_onJorvaneScanResult', whenMounted(showScan('stock')));
  Bridge.on('_onJorvaneForexScanResult', whenMounted(showScan('forex')));
  Bridge.on('_onGetPremarketStatus', whenMounted((r) => { Busy.end('pm', { ok: true, message: ' ' }); showPremarket(r); }));
  Bridge.on('_onPreMarketIntelUpdate', whenMounted(showPremarket));
  // The engine asks for a fresh status after a finalised trade.
  window.jvRefreshStatus = () => refresh();

  function mount(root) {
    el.mode = h('select', { id: 'jv-mode' }, h('option', { value: 'SEMI_AUTO' }, 'Semi-automatique'), h('option', { value: 'AUTO' }, 'Automatique'));
    el.market = h('select', { id: 'jv-market' }, h('option', { value: 'intraday' }, 'Actions'), h('option', { value: 'crypto' }, 'Crypto'),
      h('option', { value: 'forex' }, 'Forex'));
    el.market.addEventListener('change', () => { market = el.market.value; refresh(); });
    el.loss = input('jv-loss', '-100', '-100');
    el.ticker = input('jv-ticker', 'facultatif');
    el.loop = h('input', { type: 'checkbox', id: 'jv-loop' });
    el.startOut = out('jv-start-out');
    el.statusOut = out('jv-status-out');
    el.state = h('p', { id: 'jv-state' }, '—');
    el.position = h('div', { id: 'jv-position' });
    el.candidate = h('div', { id: 'jv-candidate' });
    el.limits = h('div', { id: 'jv-limits' });
    el.events = h('ul', { id: 'jv-events', class: 'events' });
    el.ranked = h('div', { id: 'jv-ranked' });

    el.apTitle = h('h2', { id: 'jv-approval-title' });
    el.apReason = h('p', { class: 'muted' });
    el.apEntry = input('jv-ap-entry');
    el.apStop = input('jv-ap-stop');
    el.apTarget = input('jv-ap-target');
    el.apQty = input('jv-ap-qty');
    el.apOut = out('jv-approval-out');
    el.approval = h('div', { class: 'banner hidden', id: 'jv-approval' }, el.apTitle, el.apReason,
      h('div', { class: 'grid' }, field('Entrée', el.apEntry), field('Stop', el.apStop), field('Objectif', el.apTarget), field('Quantité', el.apQty)),
      h('div', { class: 'row' },
        button('jv-approve', 'Approuver', (b) => Busy.callAsync('approve', b, el.apOut, 'jorvane_approve', el.apEntry.value.trim() || '0',
          el.apStop.value.trim() || '0', el.apTarget.value.trim() || '0', el.apQty.value.trim() || '0')),
        button('jv-reject', 'Rejeter', (b) => Busy.callAsync('reject', b, el.apOut, 'jorvane_reject'), 'danger')),
      el.apOut);
    el.cfText = h('p', { id: 'jv-close-failed-text' });
    el.cfOut = out('jv-reconcile-out');
    el.closeFailed = h('div', { class: 'banner alert hidden', id: 'jv-close-failed' }, el.cfText,
      button('jv-reconcile', 'Réconcilier', (b) => Busy.callAsync('reconcile', b, el.cfOut, 'jv_reconcile_journal')), el.cfOut);

    const dt = {};
    for (const k of ['ticker', 'entry', 'stop', 'target', 'qty', 'scaling']) dt[k] = input('jv-dt-' + k, k === 'scaling' ? '100' : '');
    el.dtOut = out('jv-dt-out');
    el.wlInput = input('jv-wl-input', 'Ticker');
    el.wl = h('ul', { class: 'chips', id: 'jv-wl' });
    el.wlOut = out('jv-wl-out');
    el.scanOut = out('jv-scan-out');
    el.scanResult = h('div', { id: 'jv-scan-result' });
    el.pm = h('div', { id: 'jv-pm' });
    el.pmOut = out('jv-pm-out');


    root.append(h('div', { class: 'panel-head' }, h('h1', {}, 'Jorvane')),
      el.closeFailed, el.approval,
      h('section', { class: 'card', dataset: { card: 'Session' } }, h('h2', {}, 'Session'),
        h('div', { class: 'grid' }, field('Mode', el.mode), field('Marché', el.market), field('Perte max du jour (USD)', el.loss),
          field('Ticker forcé', el.ticker)),
        h('label', { class: 'field inline' }, el.loop, h('span', {}, 'Session continue')),
        h('div', { class: 'row' },
          button('jv-start', 'Démarrer', (b) => Busy.callAsync('start', b, el.startOut, 'jorvane_start', el.mode.value, el.loss.value.trim(),
            el.ticker.value.trim(), el.market.value, el.loop.checked ? 'true' : 'false')),
          button('jv-stop', 'Arrêter', (b) => Busy.callAsync('stop', b, el.startOut, 'jorvane_stop'), 'danger'),
          button('jv-refresh', 'Actualiser', () => refresh())),
        el.startOut, el.statusOut, el.state),
      h('section', { class: 'card', dataset: { card: 'Position' } }, h('h2', {}, 'Position et limites'), el.position, el.candidate, el.limits),
      h('section', { class: 'card', dataset: { card: 'Classement' } }, h('h2', {}, 'Classement du dernier scan'), el.ranked),
      h('section', { class: 'card', dataset: { card: 'Événements' } }, h('h2', {}, 'Événements'), el.events),
      h('section', { class: 'card', dataset: { card: 'Trade direct' } }, h('h2', {}, 'Trade direct'),
        h('div', { class: 'grid' }, field('Ticker', dt.ticker), field('Entrée', dt.entry), field('Stop', dt.stop), field('Objectif', dt.target),
          field('Quantité', dt.qty), field('Échelle (%)', dt.scaling)),
        button('jv-dt-go', 'Lancer', (b) => Busy.call('dt', b, el.dtOut, 'jv_trade_ticker', dt.ticker.value.trim(), dt.entry.value.trim() || '0',
          dt.stop.value.trim() || '0', dt.target.value.trim() || '0', dt.qty.value.trim() || '0', dt.scaling.value.trim() || '100').then(refresh)),
        el.dtOut),
      h('section', { class: 'card', dataset: { card: 'Watchlist du jour' } }, h('h2', {}, 'Watchlist du jour'),
        h('div', { class: 'row' }, el.wlInput,
          button('jv-wl-add', 'Ajouter', async (b) => {
            const r = await Busy.call('wl', b, el.wlOut, 'jv_add_to_watchlist', el.wlInput.value.trim());
            // The list is read again at once: the addition shows without leaving the panel.
            if (r && !Busy.failed(r)) el.wlInput.value = '';
            await loadWatchlist();
          }),
          button('jv-wl-clear', 'Vider', async (b) => { await Busy.call('wlclear', b, el.wlOut, 'jv_clear_watchlist'); loadWatchlist(); }, 'danger')),
        el.wl, el.wlOut),
      h('section', { class: 'card', dataset: { card: 'Scans' } }, h('h2', {}, 'Scan ponctuel (sans trade)'),
        h('div', { class: 'row' },
          button('jv-scan', 'Scanner', (b) => Busy.callAsync('scan', b, el.scanOut, 'jorvane_scan')),
          button('jv-scan-forex', 'Scanner le forex', (b) => Busy.callAsync('scan', b, el.scanOut, 'jorvane_scan_forex'))),
        el.scanOut, el.scanResult),
      h('section', { class: 'card', dataset: { card: 'Pré-marché' } }, h('h2', {}, 'Pré-marché'),
        h('div', { class: 'row' },
          button('jv-pm-status', 'État', (b) => Busy.callAsync('pm', b, el.pmOut, 'get_premarket_status')),
          button('jv-pm-test', 'Test affichage', () => Bridge.call('debug_premarket_test')),
          button('jv-pm-end', 'Test fin', () => Bridge.call('debug_premarket_end'))),
        el.pmOut, el.pm));
  }

  function show() {
    if (lastStatus) showStatus(lastStatus);
    refresh();
    loadWatchlist();
  }

  Shell.registerPanel('jorvane', { mount, show });
  return { sounds: () => sounds, status: () => lastStatus, refresh };
})();
