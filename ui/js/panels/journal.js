// The trade journal panel: every entry with its edit form (trade taken, result, P&L, R, notes),
// deletion after a second click that confirms it, the statistics and the CSV and PDF exports.
'use strict';

const JournalPanel = (() => {
  const { h, clear, setText } = Dom;
  const RESULTS = [['', '–'], ['win', 'win'], ['loss', 'loss'], ['breakeven', 'breakeven'], ['missed', 'missed']];
  let el = null;

  function text(v) {
    if (v === undefined || v === null) return '';
    if (typeof v === 'object') return JSON.stringify(v);
    return String(v);
  }
  // A table cell: an absent or empty value reads "—".
  function cell(v) {
    const t = text(v);
    return t.trim() === '' ? '—' : t;
  }
  function q(sel) {
    return el.querySelector(sel);
  }
  function say(message, bad) {
    const m = q('#journal-msg');
    m.classList.toggle('bad', !!bad);
    setText(m, message);
  }

  function mount(section) {
    el = section;
    section.appendChild(h('div', { class: 'panel-head' }, h('h1', {}, 'Journal de trading')));
    section.appendChild(h('div', { class: 'row-form' },
      h('button', { id: 'journal-refresh', type: 'button', onclick: refresh }, 'Rafraîchir'),
      h('button', { id: 'journal-stats-btn', type: 'button', onclick: stats }, 'Statistiques'),
      h('button', { id: 'journal-csv', type: 'button', onclick: () => exportFile('export_journal_csv') }, 'Export CSV'),
      h('button', { id: 'journal-pdf', type: 'button', onclick: () => exportFile('export_journal_pdf') }, 'Export PDF'),
      h('span', { id: 'journal-msg', class: 'muted' })));
    section.appendChild(h('div', { id: 'journal-stats' }));
    section.appendChild(h('div', { id: 'journal-list' }));
  }

  async function refresh() {
    const list = clear(q('#journal-list'));
    let rows;
    try {
      rows = await Bridge.call('get_journal');
    } catch (e) {
      say('Journal illisible : ' + e.message, true);
      return;
    }
    if (rows && rows.error) {
      say(text(rows.error), true);
      return;
    }
    if (!Array.isArray(rows) || rows.length === 0) {
      list.appendChild(h('p', { class: 'muted' }, 'Journal vide'));
      return;
    }
    list.appendChild(h('div', { class: 'table-scroll' }, h('table', { class: 'data-table journal' },
      h('tr', {}, ['Date', 'Ticker', 'Mode', 'Verdict', 'Trade', 'Résultat', 'P&L ($)', 'R', 'Notes', ''].map((t) => h('th', {}, t))),
      rows.map(row))));
  }

  function row(e) {
    const id = text(e.id);
    const tr = h('tr', { dataset: { id } },
      h('td', {}, cell((text(e.date) + ' ' + text(e.time)).trim())), h('td', {}, cell(e.ticker)), h('td', {}, cell(text(e.mode).toUpperCase())),
      h('td', {}, cell(e.verdict_title)), h('td', {}, e.trade_taken === undefined || e.trade_taken === null ? '—' : e.trade_taken ? '✓' : '✗'),
      h('td', { class: 'result-' + (RESULTS.some(([v]) => v && v === e.result) ? e.result : 'none') }, cell(e.result)),
      h('td', {}, cell(e.pnl)),
      h('td', {}, cell(e.pnl_r)),
      h('td', {}, cell(text(e.notes).slice(0, 60))),
      h('td', {},
        h('button', { type: 'button', class: 'entry-edit', onclick: () => edit(tr, e) }, 'Modifier'),
        h('button', { type: 'button', class: 'entry-delete', onclick: (ev) => remove(ev.currentTarget, id) }, 'Supprimer')));
    return tr;
  }

  function edit(tr, e) {
    if (tr.nextSibling && tr.nextSibling.classList && tr.nextSibling.classList.contains('edit-row')) return;
    const form = h('form', { class: 'edit-form', onsubmit: (ev) => { ev.preventDefault(); save(form, text(e.id)); } },
      h('label', {}, h('input', { type: 'checkbox', name: 'trade_taken', checked: e.trade_taken ? 'checked' : null }), ' Trade pris'),
      h('label', {}, 'Résultat ', h('select', { name: 'result' }, RESULTS.map(([v, t]) => h('option', { value: v, selected: v === (e.result || '') ? 'selected' : null }, t)))),
      h('label', {}, 'P&L ', h('input', { name: 'pnl', inputmode: 'decimal', value: e.pnl === null || e.pnl === undefined ? '' : text(e.pnl) })),
      h('label', {}, 'R ', h('input', { name: 'pnl_r', inputmode: 'decimal', value: e.pnl_r === null || e.pnl_r === undefined ? '' : text(e.pnl_r) })),
      h('label', {}, 'Notes ', h('input', { name: 'notes', value: text(e.notes) })),
      h('button', { type: 'submit' }, 'Enregistrer'));
    const cell = h('td', { colspan: '10' }, form);
    tr.after(h('tr', { class: 'edit-row' }, cell));
  }

  function number(s) {
    const t = String(s).trim().replace(',', '.');
    if (t === '') return null;
    const v = Number(t);
    return Number.isFinite(v) ? v : undefined;
  }

  async function save(form, id) {
    const pnl = number(form.elements.pnl.value), r = number(form.elements.pnl_r.value);
    if (pnl === undefined || r === undefined) {
      say('P&L et R doivent être des nombres.', true);
      return;
    }
    const updates = { trade_taken: form.elements.trade_taken.checked, pnl, pnl_r: r, notes: form.elements.notes.value };
    const result = form.elements.result.value;
    if (result) updates.result = result;
    const ans = await Bridge.call('update_journal_entry', id, JSON.stringify(updates)).catch((e) => ({ error: e.message }));
    if (ans && ans.error) say(text(ans.error), true);
    else {
      say('Entrée mise à jour');
      refresh();
    }
  }

  async function remove(button, id) {
    if (button.dataset.armed !== '1') {
      button.dataset.armed = '1';
      setText(button, 'Confirmer la suppression');
      return;
    }
    const ans = await Bridge.call('delete_journal_entry', id).catch((e) => ({ error: e.message }));
    if (ans && ans.error) say(text(ans.error), true);
    else {
      say('Entrée supprimée');
      refresh();
    }
  }

  async function stats() {
    const box = clear(q('#journal-stats'));
    const s = await Bridge.call('get_journal_stats').catch((e) => ({ error: e.message }));
    if (!s || s.error) {
      say(text(s && s.error) || 'Statistiques indisponibles', true);
      return;
    }
    const items = [['Scans', s.total_scans], ['Trades', s.trades_taken], ['Gagnants', s.wins], ['Perdants', s.losses],
      ['Break-even', s.breakeven], ['Manqués', s.missed], ['Taux de réussite', s.win_rate === undefined || s.win_rate === null ? null : s.win_rate + ' %'],
      ['R moyen', s.avg_r], ['P&L total', s.total_pnl]];
    box.appendChild(h('dl', { class: 'stats' }, items.flatMap(([k, v]) => [h('dt', {}, k), h('dd', {}, cell(v))])));
  }

  async function exportFile(method) {
    const ans = await Bridge.call(method).catch((e) => ({ error: e.message }));
    if (ans && ans.error) say(text(ans.error), true);
    else say('Fichier : ' + text(ans && ans.path));
  }

  Shell.registerPanel('journal', { mount, show: refresh });
  return {};
})();
