// The Calendrier panel from stub answers and the calendar's own pushes: 14 days from today with
// today marked, a refresh push that reloads the list, the refresh button, one toast per surprise
// (the record arrives as an object literal), and feed texts holding markup shown as text.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./kit');

let env;
before(async () => { env = await kit.start(); });
after(async () => { if (env) await env.close(); });

function day(offset) {
  const n = new Date();
  const d = new Date(n.getFullYear(), n.getMonth(), n.getDate() + offset);
  return d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
}

function ev(offset, name, extra = {}) {
  return { id: 'nasdaq_' + day(offset) + '_' + name, date: day(offset), time: '', country: 'US', event: name, impact: 'high',
    actual: '', estimate: '', prev: '', source: 'nasdaq', ...extra };
}

const FIRST = { success: true, count: 3, events: [
  ev(0, 'CPI m/m', { time: '13:30', estimate: '0.3%', prev: '0.2%' }),
  ev(0, 'Fed <b>Chair</b> Powell Speaks', { time: '15:00', impact: 'medium' }),
  ev(13, 'Non-Farm Payrolls (NFP)', { source: 'algorithmic', impact: 'high', note: '1er vendredi ~8:30 ET' }),
] };

test('calendar: 14 days with today marked, reload on the refresh push, the refresh button', async () => {
  const page = await env.open({ answers: { get_economic_calendar: FIRST,
    refresh_economic_calendar: { success: true, message: 'Refresh déclenché' } } });
  await page.click('#nav button[data-panel="calendar"]');
  await page.waitForFunction(() => document.querySelectorAll('#ec-days .ec-day').length === 14);
  const [first] = await kit.calls(page, 'get_economic_calendar');
  assert.deepEqual(first.args, [14]);
  const days = await page.$$eval('#ec-days .ec-day', (els) => els.map((e) => [e.dataset.date, e.classList.contains('today'),
    [...e.querySelectorAll('.ec-name')].map((n) => n.textContent)]));
  assert.deepEqual(days.map((d) => d[0]), Array.from({ length: 14 }, (_, i) => day(i)));
  assert.deepEqual(days.map((d) => d[1]), [true, ...Array(13).fill(false)]);
  assert.deepEqual(days[0][2], ['CPI m/m', 'Fed <b>Chair</b> Powell Speaks']);
  assert.deepEqual(days[13][2], ['Non-Farm Payrolls (NFP)']);
  assert.match(await kit.text(page, '#ec-days .ec-day.today h3'), /Aujourd’hui/);
  assert.match(await kit.text(page, '#ec-days .ec-day.today .ec-event'), /13:30\s+high\s+CPI m\/m\s+Prévu 0\.3% · Précédent 0\.2%/);
  assert.equal(await kit.text(page, '#ec-state'), '3 événements sur 14 jours');

  // The poller's refresh push (guarded, no argument) reloads the list.
  await kit.answer(page, 'get_economic_calendar', { success: true, count: 1, events: [ev(2, 'Retail Sales', { impact: 'low' })] });
  await kit.push(page, 'onEconCalRefresh', '', { guarded: true });
  await kit.waitCall(page, 'get_economic_calendar', 2);
  await page.waitForFunction(() => document.querySelectorAll('#ec-days .ec-name').length === 1);
  assert.equal(await page.getAttribute('#ec-days .ec-event', 'data-impact'), 'low');

  await page.click('#ec-refresh');
  await kit.waitCall(page, 'refresh_economic_calendar');
  await kit.waitCall(page, 'get_economic_calendar', 3);
  assert.equal(await kit.text(page, '#ec-refresh-out'), 'Refresh déclenché');
  await kit.screenshot(page, 'calendar');
  await kit.assertClean(page);
});

test('calendar: one toast per surprise, its text as text, and hostile feed texts stay text', async () => {
  const hostile = { success: true, count: 2, events: kit.hostile([ev(0, 'x'), ev(1, 'y', { note: 'n' })], ['date', 'impact']) };
  const page = await env.open({ answers: { get_economic_calendar: hostile } });
  await page.click('#nav button[data-panel="calendar"]');
  await page.waitForFunction(() => document.querySelectorAll('#ec-days .ec-event').length === 2);
  const changes = [
    { type: 'added', priority: 'high', message: '📅 Nouvel événement : Emergency <img src=x onerror=window.__pwned=1> (' + day(0) + ')',
      event: ev(0, '<zt-probe>Emergency</zt-probe>') },
    { type: 'time_changed', priority: 'normal', old_time: '10:00', message: '🕐 Heure modifiée : Housing `Starts` ${x} → 10:30 (était 10:00)',
      event: ev(0, 'Housing Starts', { time: '10:30' }) },
  ];
  await kit.push(page, 'onEconCalSurprise', { changes });
  await kit.push(page, 'onEconCalSurprise', { changes: kit.hostile([changes[0]], ['priority', 'type']) });
  await page.waitForFunction(() => document.querySelectorAll('#ec-toasts .ec-toast').length === 3);
  const toasts = await page.$$eval('#ec-toasts .ec-toast', (els) => els.map((e) => [e.className, e.querySelector('.ec-toast-text').textContent]));
  assert.deepEqual(toasts.slice(0, 2), [['ec-toast high', changes[0].message], ['ec-toast normal', changes[1].message]]);
  await kit.screenshot(page, 'calendar_surprise');
  await page.click('#ec-toasts .ec-toast button');
  assert.equal(await page.locator('#ec-toasts .ec-toast').count(), 2);
  await kit.assertClean(page);
});

test('calendar: an unavailable calendar says so', async () => {
  const page = await env.open({ answers: { get_economic_calendar: { success: false, events: [], count: 0 } } });
  await page.click('#nav button[data-panel="calendar"]');
  await page.waitForFunction(() => document.querySelector('#ec-state').textContent !== '');
  assert.equal(await kit.text(page, '#ec-state'), 'Calendrier indisponible');
  await kit.assertClean(page);
});
