// Calendrier économique: the US macro releases of the next 14 days from the program's calendar,
// today marked, a refresh on demand, and one toast per unplanned change the calendar pushes
// (onEconCalSurprise receives the record itself; onEconCalRefresh has no argument). Every text
// of the feed is shown as text.
'use strict';

const CalendarPanel = (() => {
  const h = Dom.h;
  const DAYS = 14;
  const el = {};
  let toasts = null;

  function pad(n) {
    return String(n).padStart(2, '0');
  }
  function isoDay(d) {
    return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate());
  }
  function dayLabel(d) {
    return d.toLocaleDateString('fr-FR', { weekday: 'long', day: 'numeric', month: 'long' });
  }
  function text(v) {
    return v === undefined || v === null ? '' : String(v);
  }

  function eventRow(e) {
    const impact = text(e.impact).toLowerCase();
    const figures = [['Publié', e.actual], ['Prévu', e.estimate], ['Précédent', e.prev]]
      .filter(([, v]) => text(v) !== '')
      .map(([k, v]) => k + ' ' + text(v));
    return h('li', { class: 'ec-event', dataset: { impact, source: text(e.source) } },
      h('span', { class: 'ec-time' }, text(e.time) || '—'),
      h('span', { class: 'ec-impact ec-' + (['high', 'medium', 'low'].includes(impact) ? impact : 'other') }, impact || '?'),
      h('span', { class: 'ec-name' }, text(e.event)),
      figures.length ? h('span', { class: 'ec-figures' }, figures.join(' · ')) : null,
      text(e.note) ? h('span', { class: 'ec-note muted' }, text(e.note)) : null);
  }

  // The 14 days from today, each with its events.
  function showEvents(record) {
    if (!el.days) return;
    Dom.clear(el.days);
    if (!record || record.success === false) {
      Dom.setText(el.state, 'Calendrier indisponible');
      el.state.classList.add('error');
      return;
    }
    el.state.classList.remove('error');
    const events = Array.isArray(record.events) ? record.events : [];
    const byDay = new Map();
    for (const e of events) {
      const key = text(e && e.date);
      if (!byDay.has(key)) byDay.set(key, []);
      byDay.get(key).push(e);
    }
    const start = new Date();
    for (let i = 0; i < DAYS; i++) {
      const d = new Date(start.getFullYear(), start.getMonth(), start.getDate() + i);
      const key = isoDay(d);
      const list = byDay.get(key) || [];
      el.days.appendChild(h('section', { class: 'ec-day' + (i === 0 ? ' today' : ''), dataset: { date: key } },
        h('h3', {}, dayLabel(d), i === 0 ? h('span', { class: 'ec-today' }, 'Aujourd’hui') : null),
        list.length ? h('ul', { class: 'ec-list' }, ...list.map(eventRow)) : h('p', { class: 'muted ec-none' }, 'Aucun événement')));
    }
    Dom.setText(el.state, events.length + ' événement' + (events.length > 1 ? 's' : '') + ' sur ' + DAYS + ' jours');
  }

  async function load() {
    try {
      showEvents(await Bridge.call('get_economic_calendar', DAYS));
    } catch (e) {
      Dom.setText(el.state, 'Erreur : ' + e.message);
      el.state.classList.add('error');
    }
  }

  function toast(change) {
    if (!toasts) {
      toasts = h('div', { id: 'ec-toasts', role: 'log', 'aria-live': 'assertive' });
      document.body.appendChild(toasts);
    }
    const priority = text(change && change.priority) === 'high' ? 'high' : 'normal';
    const item = h('div', { class: 'ec-toast ' + priority, dataset: { type: text(change && change.type) } },
      h('span', { class: 'ec-toast-text' }, text(change && change.message)));
    const close = h('button', { type: 'button', class: 'small', title: 'Fermer' }, '×');
    close.addEventListener('click', () => item.remove());
    item.appendChild(close);
    toasts.appendChild(item);
    setTimeout(() => item.remove(), 30000);
  }

  Bridge.on('onEconCalSurprise', (record) => {
    const changes = record && Array.isArray(record.changes) ? record.changes : [];
    for (const c of changes) toast(c);
  });
  window.onEconCalRefresh = () => {
    if (el.days) load();
  };

  function mount(root) {
    el.state = h('div', { class: 'result', id: 'ec-state', role: 'status' });
    el.out = h('div', { class: 'result', id: 'ec-refresh-out' });
    el.days = h('div', { id: 'ec-days' });
    const refresh = h('button', { type: 'button', id: 'ec-refresh' }, 'Actualiser');
    refresh.addEventListener('click', async () => {
      const r = await Busy.call('ec-refresh', refresh, el.out, 'refresh_economic_calendar');
      if (r && r.success) load();
    });
    root.append(h('div', { class: 'panel-head' }, h('h1', {}, 'Calendrier économique')),
      h('section', { class: 'card' }, h('div', { class: 'row' }, refresh, el.out), el.state, el.days));
  }

  Shell.registerPanel('calendar', { mount, show: load });
  return { toast };
})();
