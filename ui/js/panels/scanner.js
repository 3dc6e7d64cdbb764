// The manual scanner panel: a ticker and a mode in, the verdict card out (every field as text,
// coloured by its verdict class), the injection of the card into Jorvane with prices the trader
// confirms, the day's cache and the histories, the bug report and the calculator window.
'use strict';

const ScannerPanel = (() => {
  const { h, clear, setText } = Dom;
  const MODES = [['intraday', 'Intraday (actions US)'], ['crypto', 'Crypto'], ['forex', 'Forex']];
  const CLASSES = ['go', 'caution', 'notrade', 'fade', 'scalp'];
  const FIELDS = [
    ['market', 'Marché'], ['company', 'Société'], ['sector', 'Secteur'], ['country', 'Origine'],
    ['mcap', 'MCap'], ['float', 'Float'], ['price', 'Prix'], ['premk', 'Pré-market'], ['range52', '52 sem.'],
    ['earnings', 'Earnings'], ['squeeze_score', 'Squeeze'], ['score_detail', 'Score'], ['sizing', 'Sizing'],
    ['sizing_reason', 'Pourquoi'], ['news_date', 'Date news'], ['news_src', 'Source news'],
    ['news_summary', 'Résumé'], ['news_full', 'News'],
  ];
  let el = null;
  let pending = null;  // {ticker, mode, started, timer}
  let card = null;     // the card shown (for the injection)

  function text(v) {
    if (v === undefined || v === null) return '';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }
  function q(sel) {
    return el.querySelector(sel);
  }
  function mode() {
    return q('#scan-mode').value;
  }
  function isWebAddress(url) {
    return typeof url === 'string' && /^https?:\/\/\S+$/i.test(url);
  }

  function mount(section) {
    el = section;
    section.appendChild(h('div', { class: 'panel-head' }, h('h1', {}, 'Scanner manuel')));
    section.appendChild(h('form', { id: 'scan-form', class: 'row-form', onsubmit: (ev) => { ev.preventDefault(); startScan(); } },
      h('input', { id: 'scan-ticker', placeholder: 'Ticker (ex : AAPL, BTC, EURUSD)', maxlength: '15', autocomplete: 'off' }),
      h('select', { id: 'scan-mode' }, MODES.map(([v, label]) => h('option', { value: v }, label))),
      h('button', { id: 'scan-go', type: 'submit' }, 'Scanner'),
      h('button', { id: 'calc-open', type: 'button', onclick: openCalculator }, 'Calculateur'),
      h('span', { id: 'scan-status', class: 'muted' })));
    section.appendChild(h('div', { id: 'scan-error', class: 'error-box', hidden: true }));
    section.appendChild(h('div', { id: 'scan-card' }));
    section.appendChild(h('form', { id: 'inject-form', class: 'row-form', hidden: true, onsubmit: (ev) => { ev.preventDefault(); inject(); } },
      h('strong', {}, 'Injecter dans Jorvane'),
      h('label', {}, 'Entrée', h('input', { id: 'inject-entry', inputmode: 'decimal' })),
      h('label', {}, 'Stop', h('input', { id: 'inject-stop', inputmode: 'decimal' })),
      h('label', {}, 'Objectif', h('input', { id: 'inject-target', inputmode: 'decimal' })),
      h('button', { id: 'inject-go', type: 'submit' }, 'Injecter'),
      h('span', { id: 'inject-msg', class: 'muted' })));
    section.appendChild(h('div', { class: 'row-form' },
      h('button', { id: 'history-show', type: 'button', onclick: showHistory }, 'Historique'),
      h('button', { id: 'cache-clear', type: 'button', onclick: clearCache }, 'Vider le cache'),
      h('button', { id: 'history-clear', type: 'button', onclick: clearHistory }, 'Vider l’historique'),
      h('span', { id: 'store-msg', class: 'muted' })));
    section.appendChild(h('div', { id: 'history-list' }));
    section.appendChild(h('form', { id: 'bug-form', class: 'bug-form', onsubmit: (ev) => { ev.preventDefault(); reportBug(); } },
      h('strong', {}, 'Signaler un bug'),
      h('textarea', { id: 'bug-text', rows: '3', placeholder: 'Décris le problème…' }),
      h('button', { id: 'bug-send', type: 'submit' }, 'Envoyer le rapport'),
      h('span', { id: 'bug-msg', class: 'muted' })));
    Bridge.on('_onScanResult', onScanResult);
    Bridge.on('_onBugReportResult', onBugResult);
  }

  function tick() {
    if (!pending) return;
    const s = Math.floor((Date.now() - pending.started) / 1000);
    setText(q('#scan-status'), 'Scan en cours : ' + pending.ticker + ' [' + pending.mode + '] — ' + s + ' s');
  }
  function endPending() {
    if (pending) clearInterval(pending.timer);
    pending = null;
    q('#scan-go').disabled = false;
    setText(q('#scan-status'), '');
  }

  async function startScan() {
    if (pending) return;
    const ticker = q('#scan-ticker').value.trim().toUpperCase();
    if (!ticker) {
      showError('Entre un ticker.');
      return;
    }
    showError(null);
    pending = { ticker, mode: mode(), started: Date.now(), timer: setInterval(tick, 1000) };
    q('#scan-go').disabled = true;
    tick();
    try {
      await Bridge.call('scan_ticker', ticker, pending.mode);
    } catch (e) {
      endPending();
      showError('Scan impossible : ' + e.message);
    }
  }

  function showError(message) {
    const box = q('#scan-error');
    box.hidden = !message;
    setText(box, message || '');
  }

  function onScanResult(rec) {
    endPending();
    if (!rec || typeof rec !== 'object' || rec.error) {
      showError((rec && text(rec.error || rec.message)) || 'Réponse vide');
      return;
    }
    showError(null);
    renderCard(rec);
  }

  function renderCard(rec) {
    card = rec;
    const box = clear(q('#scan-card'));
    const cls = CLASSES.includes(rec.verdict_class) ? rec.verdict_class : 'other';
    const signals = Array.isArray(rec.signals) ? rec.signals : [];
    const cost = rec.token_stats && typeof rec.token_stats.cost_usd === 'number' ? '$' + rec.token_stats.cost_usd.toFixed(5) : '–';
    box.appendChild(h('article', { class: 'verdict-card verdict-' + cls, dataset: { verdict: cls } },
      h('header', {},
        h('div', { class: 'card-ticker' }, text(rec.ticker)),
        h('div', { class: 'card-stars' }, text(rec.stars)),
        h('div', { class: 'card-title' }, text(rec.verdict_title)),
        h('div', { class: 'card-sub' }, text(rec.verdict_sub))),
      h('dl', { class: 'card-fields' }, FIELDS.flatMap(([key, label]) => [h('dt', {}, label), h('dd', { dataset: { key } }, text(rec[key]))])),
      h('ul', { class: 'card-signals' }, signals.map((s) => h('li', {},
        h('span', { class: 'sig-icon' }, text(s && s.icon)), ' ',
        h('strong', {}, text(s && s.label)), ' ',
        h('span', {}, text(s && s.detail))))),
      h('footer', {},
        isWebAddress(rec.news_url)
          ? h('button', { type: 'button', class: 'news-link', onclick: () => Bridge.call('open_url', rec.news_url).catch(() => {}) }, 'Ouvrir la news')
          : h('span', { class: 'muted' }, 'Pas de lien news'),
        h('span', { class: 'card-cost' }, 'Coût : ' + cost),
        h('span', { class: 'muted' }, 'Classe : ' + text(rec.verdict_class)))));
    q('#inject-form').hidden = false;
    for (const id of ['#inject-entry', '#inject-stop', '#inject-target']) q(id).value = '';
    setText(q('#inject-msg'), 'Le card ne donne pas de prix : confirme entrée, stop et objectif.');
  }

  function price(id) {
    const s = q(id).value.trim().replace(',', '.');
    const v = Number(s);
    return s !== '' && Number.isFinite(v) && v > 0 ? v : null;
  }

  async function inject() {
    if (!card) return;
    const entry = price('#inject-entry'), stop = price('#inject-stop'), target = price('#inject-target');
    if (entry === null || stop === null || target === null) {
      setText(q('#inject-msg'), 'Entrée, stop et objectif doivent être des prix positifs.');
      return;
    }
    if (!(stop < entry && entry < target)) {
      setText(q('#inject-msg'), 'Il faut stop < entrée < objectif.');
      return;
    }
    const candidate = Object.assign({}, card, { entry, stop, target, scan_source: 'manual', direction: 'long' });
    delete candidate.token_stats;
    try {
      q('#inject-go').disabled = true;
      await Bridge.call('jorvane_inject_candidate', JSON.stringify(candidate), mode());
      setText(q('#inject-msg'), 'Candidat envoyé à Jorvane.');
    } catch (e) {
      setText(q('#inject-msg'), 'Injection impossible : ' + e.message);
    } finally {
      q('#inject-go').disabled = false;
    }
  }

  async function showHistory() {
    const list = clear(q('#history-list'));
    try {
      const rows = await Bridge.call('get_history', mode());
      if (!Array.isArray(rows) || rows.length === 0) {
        list.appendChild(h('p', { class: 'muted' }, 'Historique vide'));
        return;
      }
      const cell = (v) => (text(v).trim() === '' ? '—' : text(v));
      list.appendChild(h('div', { class: 'table-scroll' }, h('table', { class: 'data-table' },
        h('tr', {}, h('th', {}, 'Ticker'), h('th', {}, 'Date'), h('th', {}, 'Verdict'), h('th', {}, 'Étoiles'), h('th', {})),
        rows.map((r) => h('tr', {},
          h('td', {}, cell(r.ticker)), h('td', {}, cell(r.date)), h('td', {}, cell(r.verdict_title)), h('td', {}, cell(r.stars)),
          h('td', {}, h('button', { type: 'button', class: 'history-open', onclick: () => openCached(r.ticker) }, 'Voir')))))));
    } catch (e) {
      list.appendChild(h('p', { class: 'error-box' }, 'Historique illisible : ' + e.message));
    }
  }

  async function openCached(ticker) {
    try {
      const rec = await Bridge.call('get_from_cache', text(ticker), mode());
      if (rec && rec.error) showError(text(rec.error));
      else if (rec) {
        showError(null);
        renderCard(rec);
      }
    } catch (e) {
      showError(e.message);
    }
  }

  async function clearCache() {
    const r = await Bridge.call('clear_cache', mode()).catch((e) => ({ message: e.message }));
    setText(q('#store-msg'), text(r && r.message));
  }

  async function clearHistory() {
    const b = q('#history-clear');
    if (b.dataset.armed !== '1') {
      b.dataset.armed = '1';
      setText(b, 'Confirmer : vider [' + mode() + '] ?');
      return;
    }
    b.dataset.armed = '';
    setText(b, 'Vider l’historique');
    const r = await Bridge.call('clear_history', mode()).catch((e) => ({ message: e.message }));
    setText(q('#store-msg'), text(r && r.message));
    clear(q('#history-list'));
  }

  async function openCalculator() {
    await Bridge.call('open_risk_calculator').catch((e) => Bridge.log('error', 'calculateur : ' + e.message));
  }

  async function reportBug() {
    const desc = q('#bug-text').value.trim();
    if (!desc) {
      setText(q('#bug-msg'), 'Décris le problème avant d’envoyer.');
      return;
    }
    q('#bug-send').disabled = true;
    setText(q('#bug-msg'), 'Envoi…');
    try {
      await Bridge.call('report_bug', desc);
    } catch (e) {
      q('#bug-send').disabled = false;
      setText(q('#bug-msg'), 'Envoi impossible : ' + e.message);
    }
  }

  function onBugResult(rec) {
    q('#bug-send').disabled = false;
    const ok = !!(rec && rec.success);
    const msg = q('#bug-msg');
    msg.classList.toggle('ok', ok);
    msg.classList.toggle('bad', !ok);
    setText(msg, (ok ? '✅ ' : '❌ ') + text(rec && rec.message));
    if (ok) q('#bug-text').value = '';
  }

  Shell.registerPanel('scanner', { mount });
  return { renderCard };
})();
