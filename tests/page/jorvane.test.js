// The Jorvane panel from stub answers and the program's own pushes: every part of a status, the
// approval banner (edited values sent, one sound per new candidate), the close-failed banner and
// its reconciliation, a start that cannot fire twice and ends on its refusal, the refresh the
// engine asks for, the pre-market list, and hostile texts kept as text.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./kit');

let env;
before(async () => { env = await kit.start(); });
after(async () => { if (env) await env.close(); });

function status(extra = {}) {
  const log = [];
  for (let i = 0; i < 60; i++) log.push({ ts: '10:0' + (i % 10) + ':00 ET', level: i % 7 ? 'INFO' : 'WARN', event: 'EV_' + i, detail: 'détail ' + i, owner: null });
  return Object.assign({
    state: 'HOLD', active: true, mode: 'SEMI_AUTO', effective_mode: 'AUTO', broker: 'IBKR', data_tier: 'TIER_1',
    position: { ticker: 'ABCD', qty: 300, entry: 2.05, stop: 1.9, target: 2.5 }, candidate: null,
    daily_pnl: -42.5, loss_limit: -100, trades_today: 2, max_trades: 5, session_cost_usd: 0.1234, session_scans: 3,
    log, ranked: [{ ticker: 'ABCD', score: 8.1, verdict: 'GO' }, { ticker: 'WXYZ', score: 6.2, verdict: 'WATCH' }],
    pending_approval: false, close_failed: null, market_mode: 'intraday',
  }, extra);
}

async function openJorvane(answers = {}) {
  const page = await env.open({ answers: Object.assign({ jorvane_status: '{"__async": true}', get_watchlist: [],
    jorvane_start: '{"__async": true}', jorvane_approve: '{"__async": true}', jv_reconcile_journal: '{"__async": true}' }, answers) });
  await page.click('#nav button[data-panel="jorvane"]');
  await kit.waitCall(page, 'jorvane_status');
  return page;
}

test('a status push fills every part, the newest 50 events first', async () => {
  const page = await openJorvane();
  await kit.push(page, '_onJvStatusResult', status());
  assert.match(await kit.text(page, '#jv-state'), /^HOLD — actif — IBKR \(TIER_1\) — intraday/);
  assert.match(await kit.text(page, '#jv-position'), /ABCD[\s\S]*300/);
  assert.match(await kit.text(page, '#jv-limits'), /-42\.50 \$ \/ limite -100\.00 \$[\s\S]*2 \/ 5[\s\S]*0\.1234 \$/);
  assert.equal(await page.locator('#jv-events li').count(), 50);
  assert.match(await page.locator('#jv-events li').first().innerText(), /EV_59/);
  assert.match(await page.locator('#jv-events li').last().innerText(), /EV_10/);
  assert.equal(await page.locator('#jv-ranked tbody tr').count(), 2);
  assert.equal(await page.isHidden('#jv-approval'), true);
  await kit.screenshot(page, 'jorvane_status');
  await kit.assertClean(page);
});

test('the approval banner sends the edited values and rings once per new candidate', async () => {
  const page = await openJorvane();
  const cand = { ticker: 'ABCD', entry: 2.0, stop: 1.8, target: 2.4, score: 7.5, quote_ts: 1000 };
  const waiting = status({ state: 'FOCUS', position: null, candidate: cand, pending_approval: true });
  await kit.push(page, '_onJvStatusResult', waiting);
  assert.equal(await page.isVisible('#jv-approval'), true);
  await page.fill('#jv-ap-entry', '2.05');
  await page.fill('#jv-ap-qty', '250');
  await kit.push(page, '_onJvStatusResult', waiting);  // the same candidate again: no sound, edits kept
  assert.equal(await page.evaluate(() => JorvanePanel.sounds()), 1);
  assert.equal(await page.inputValue('#jv-ap-entry'), '2.05');
  await page.click('#jv-approve');
  const [call] = await kit.waitCall(page, 'jorvane_approve');
  assert.deepEqual(call.args, ['2.05', '1.8', '2.4', '250']);
  assert.equal(await page.isDisabled('#jv-approve'), true);
  await kit.push(page, '_onJvApproveResult', { ok: true, message: 'ABCD approuvé ✅' });
  assert.equal(await kit.text(page, '#jv-approval-out'), 'ABCD approuvé ✅');
  await kit.push(page, '_onJvStatusResult', status({ state: 'FOCUS', candidate: Object.assign({}, cand, { ticker: 'WXYZ' }), pending_approval: true }));
  assert.equal(await page.evaluate(() => JorvanePanel.sounds()), 2);
  await kit.screenshot(page, 'jorvane_approval');
  await kit.assertClean(page);
});

test('a close that failed shows its banner and reconciles', async () => {
  const page = await openJorvane();
  await kit.push(page, '_onJvStatusResult', status({ close_failed: { ticker: 'ABCD', reason: 'stop', remaining: 100, ts: 1 } }));
  assert.match(await kit.text(page, '#jv-close-failed-text'), /ABCD — stop \(reste 100\)/);
  await page.click('#jv-reconcile');
  await kit.waitCall(page, 'jv_reconcile_journal');
  await kit.push(page, '_onJvReconcileResult', { ok: true, reconciled: 2, close_failed: null });
  assert.equal(await kit.text(page, '#jv-reconcile-out'), '2 entrée(s) réconciliée(s)');
});

test('a start cannot fire twice, shows its time and ends on the refusal; the engine can ask for a refresh', async () => {
  const page = await openJorvane();
  await page.selectOption('#jv-market', 'crypto');
  await page.fill('#jv-ticker', ' btc ');
  await page.click('#jv-start');
  await page.click('#jv-start', { force: true });
  const starts = await kit.calls(page, 'jorvane_start');
  assert.equal(starts.length, 1);
  assert.deepEqual(starts[0].args, ['SEMI_AUTO', '-100', 'btc', 'crypto', 'false']);
  assert.match(await kit.text(page, '#jv-start-out'), /En cours… \d+ s/);
  await kit.push(page, '_onJvStartResult', { ok: false, message: 'Kraken ou Bitunix non connecté — configure un broker crypto dans Broker' });
  assert.equal(await kit.text(page, '#jv-start-out'), 'Kraken ou Bitunix non connecté — configure un broker crypto dans Broker');
  assert.equal(await page.getAttribute('#jv-start-out', 'class'), 'result error');
  assert.equal(await page.isDisabled('#jv-start'), false);
  await kit.clearCalls(page);
  await kit.push(page, 'jvRefreshStatus', '');
  const [refresh] = await kit.waitCall(page, 'jorvane_status');
  assert.deepEqual(refresh.args, ['_onJvStatusResult', 'crypto']);
});

test('the pre-market sample and hostile texts everywhere stay text', async () => {
  const page = await openJorvane();
  const sample = { type: 'premarket_intel_update', window: 2, top_pick: 'ABCD', top_pick_reason: 'Score JV ★4',
    macro_bias: 'BULLISH', macro_notes: 'MODE TEST', watchlist: [{ ticker: 'ABCD', pm_modifier: 'CONFIRM', score_jv: 4,
      open_strategy: 'MOMENTUM', watch_level: 4.85, pmh: 4.85, bull_trap_risk: 'LOW', invalidation: 'sous $4.20' }] };
  await kit.push(page, '_onPreMarketIntelUpdate', sample);
  assert.match(await kit.text(page, '#jv-pm-table'), /ABCD\s+CONFIRM\s+4\s+MOMENTUM\s+4\.85\s+LOW\s+sous \$4\.20/);
  await kit.push(page, '_onPreMarketIntelUpdate', kit.hostile(sample, ['type']));
  const hostile = kit.hostile(status({ state: 'FOCUS', candidate: { ticker: 'X', entry: 1, stop: 0.9, target: 1.2, rationale: 'r' },
    pending_approval: true, close_failed: { ticker: 'T', reason: 'r', remaining: null } }), ['pending_approval']);
  await kit.push(page, '_onJvStatusResult', hostile);
  assert.equal(await page.isVisible('#jv-approval'), true);
  assert.equal(await page.isVisible('#jv-close-failed'), true);
  assert.match(await kit.text(page, '#jv-events'), /onerror/);
  await kit.push(page, '_onJorvaneScanResult', kit.hostile({ status: 'no_candidate', message: 'm', candidate: { ticker: 't' } }));
  await kit.screenshot(page, 'jorvane_hostile');
  await kit.assertClean(page);
});

test('the direct trade sends its fields, the daily watchlist adds, lists, removes and clears', async () => {
  const page = await openJorvane({
    jv_trade_ticker: { ok: false, message: '❌ Trade direct refusé — prix d\'entrée illisible : « x » n\'est pas un nombre.' },
    get_watchlist: [[], [{ ticker: 'ABCD', reason: 'manual', icon: '👁' }], []],
    jv_add_to_watchlist: { ok: true }, jv_remove_from_watchlist: { ok: true }, jv_clear_watchlist: { ok: true },
  });
  await page.fill('#jv-dt-ticker', 'abcd');
  await page.fill('#jv-dt-qty', '2.7');
  await page.click('#jv-dt-go');
  const [dt] = await kit.waitCall(page, 'jv_trade_ticker');
  assert.deepEqual(dt.args, ['abcd', '0', '0', '0', '2.7', '100']);
  await page.waitForFunction(() => document.querySelector('#jv-dt-out').classList.contains('error'));
  assert.match(await kit.text(page, '#jv-dt-out'), /prix d.entrée illisible/);
  await page.fill('#jv-wl-input', 'abcd');
  await page.click('#jv-wl-add');
  const [add] = await kit.waitCall(page, 'jv_add_to_watchlist');
  assert.deepEqual(add.args, ['abcd']);
  await page.waitForFunction(() => document.querySelectorAll('#jv-wl li').length === 1);
  assert.match(await kit.text(page, '#jv-wl'), /ABCD — manual/);
  await page.click('#jv-wl li button');
  const [rm] = await kit.waitCall(page, 'jv_remove_from_watchlist');
  assert.deepEqual(rm.args, ['ABCD']);
  await page.waitForFunction(() => document.querySelectorAll('#jv-wl li').length === 0);
  await page.click('#jv-wl-clear');
  await kit.waitCall(page, 'jv_clear_watchlist');
  await kit.assertClean(page);
});
