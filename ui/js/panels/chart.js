// The chart panel: one or two screenshots chosen in the program's file dialog, shown as
// thumbnails (data addresses of image media types only), a question, the analysis pushed to
// `_onChartResult` shown as plain text with its line breaks, and its cost.
'use strict';

const ChartPanel = (() => {
  const { h, clear, setText } = Dom;
  const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
  let el = null;
  let images = [];     // [{b64, mime, filename}]
  let pending = null;  // {started, timer}

  function q(sel) {
    return el.querySelector(sel);
  }
  function text(v) {
    if (v === undefined || v === null) return '';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }
  // A data address only for an image media type and well-formed base64.
  function dataAddress(img) {
    if (!img || !IMAGE_TYPES.includes(img.mime) || typeof img.b64 !== 'string') return null;
    if (!/^[A-Za-z0-9+/]+={0,2}$/.test(img.b64)) return null;
    return 'data:' + img.mime + ';base64,' + img.b64;
  }

  function mount(section) {
    el = section;
    section.appendChild(h('div', { class: 'panel-head' }, h('h1', {}, 'Analyse de charts')));
    section.appendChild(h('div', { class: 'row-form' },
      h('button', { id: 'chart-pick', type: 'button', onclick: pick }, 'Choisir des images'),
      h('span', { id: 'chart-picked', class: 'muted' }, 'Aucune image')));
    section.appendChild(h('div', { id: 'chart-thumbs', class: 'chart-thumbs' }));
    section.appendChild(h('form', { id: 'chart-form', class: 'bug-form', onsubmit: (ev) => { ev.preventDefault(); analyse(); } },
      h('textarea', { id: 'chart-question', rows: '3', placeholder: 'Ta question (optionnelle) : niveaux clés, setup…' }),
      h('div', { class: 'row' },
        h('button', { id: 'chart-go', type: 'submit' }, 'Analyser'),
        h('span', { id: 'chart-status', class: 'muted' }))));
    section.appendChild(h('div', { id: 'chart-error', class: 'error-box', hidden: true }));
    section.appendChild(h('div', { id: 'chart-answer', class: 'chart-answer', hidden: true }));
    section.appendChild(h('div', { id: 'chart-cost', class: 'muted' }));
    Bridge.on('_onChartResult', onResult);
  }

  function showError(message) {
    const box = q('#chart-error');
    box.hidden = !message;
    setText(box, message || '');
  }

  async function pick() {
    try {
      const rec = await Bridge.call('open_image_dialog');
      if (rec === null) return;  // cancelled
      if (!Array.isArray(rec)) {
        showError(text(rec && (rec.error || rec.message)) || 'Réponse inattendue du dialogue');
        return;
      }
      showError(null);
      images = rec.slice(0, 2).map((r) => ({ b64: r && r.b64, mime: r && r.mime, filename: text(r && r.filename) }));
      renderThumbs();
    } catch (e) {
      showError('Images illisibles : ' + e.message);
    }
  }

  function renderThumbs() {
    const box = clear(q('#chart-thumbs'));
    for (const img of images) {
      const src = dataAddress(img);
      box.appendChild(h('figure', { class: 'chart-thumb' },
        src ? h('img', { class: 'chart-thumb-img', src, alt: img.filename }) : h('div', { class: 'chart-thumb-bad' }, 'Aperçu indisponible'),
        h('figcaption', {}, img.filename)));
    }
    setText(q('#chart-picked'), images.length ? images.length + ' image' + (images.length > 1 ? 's' : '') : 'Aucune image');
  }

  function tick() {
    if (!pending) return;
    setText(q('#chart-status'), 'Analyse en cours… ' + Math.floor((Date.now() - pending.started) / 1000) + ' s');
  }
  function endPending() {
    if (pending) clearInterval(pending.timer);
    pending = null;
    q('#chart-go').disabled = false;
    setText(q('#chart-status'), '');
  }

  async function analyse() {
    if (pending) return;
    if (!images.length) {
      showError('Choisis d’abord un ou deux charts.');
      return;
    }
    showError(null);
    pending = { started: Date.now(), timer: setInterval(tick, 1000) };
    q('#chart-go').disabled = true;
    tick();
    const sent = images.map((img) => ({ b64: img.b64, mime: img.mime }));
    try {
      await Bridge.call('analyze_chart', JSON.stringify(sent), q('#chart-question').value);
    } catch (e) {
      endPending();
      showError('Analyse impossible : ' + e.message);
    }
  }

  function onResult(rec) {
    endPending();
    const answer = q('#chart-answer');
    if (!rec || rec.type !== 'chart') {
      answer.hidden = true;
      setText(q('#chart-cost'), '');
      showError(text(rec && (rec.content || rec.error)) || 'Réponse illisible');
      return;
    }
    showError(null);
    answer.hidden = false;
    setText(answer, rec.content);
    const st = rec.token_stats || {};
    const c = typeof st.cost_usd === 'number' && Number.isFinite(st.cost_usd) ? '$' + st.cost_usd.toFixed(5) : '–';
    setText(q('#chart-cost'), 'Coût : ' + c + ' · charts : ' + text(st.charts) + ' · tokens : ' + text(st.total));
  }

  Shell.registerPanel('chart', { mount });
  return {};
})();
