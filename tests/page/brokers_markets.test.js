// The Broker, Marchés and forex panels from stub answers and pushes: the connect forms (secret
// fields never filled, typed keys sent once then cleared), the status and tier, the quote, the 15
// gainers with the pulse or the market-closed row, the crypto movers, the four P&L states (an
// unreadable one never reads flat), the confirmed close, the forex board and the kill-zone clock.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./kit');

let env;
before(async () => { env = await kit.start(); });
after(async () => { if (env) await env.close(); });

const STATUS = { connected: true, status: 'Connecté DU111111', host: '10.0.0.5', port: 4002, ib_available: true,
  kraken_connected: false, bitunix_connected: false, oanda_connected: false, oanda_status: 'Déconnecté', data_tier: 'TIER_2' };

test('broker forms: stored address, empty secrets, one connect per click, status and tier', async () => {
  const page = await env.open({ answers: { get_broker_status: STATUS, get_bitunix_status: { connected: false, status: 'Déconnecté' },
    get_kraken_status: { connected: false, status: 'Kraken non disponible dans cette version' },
    get_config: { oanda_account_id: '101-1', oanda_practice: false, bitunix_api_key: '' },
    connect_bitunix: { ok: false, message: 'Clés invalides : signature', status: 'Déconnecté' } } });
  await page.click('#nav button[data-panel="broker"]');
  await page.waitForFunction(() => document.querySelector('#bk-tier').textContent.includes('TIER_2'));
  assert.equal(await page.inputValue('#bk-ibkr-host'), '10.0.0.5');
  assert.equal(await page.inputValue('#bk-ibkr-port'), '4002');
  assert.equal(await page.inputValue('#bk-bitunix-key'), '');
  assert.equal(await page.inputValue('#bk-oanda-account'), '101-1');
  assert.equal(await page.inputValue('#bk-oanda-practice'), 'false');
  assert.match(await kit.text(page, '#bk-kraken-state'), /non disponible/);
  await page.fill('#bk-bitunix-key', 'bx-key');
  await page.fill('#bk-bitunix-secret', 'bx-secret');
  await page.click('#bk-bitunix-connect');
  const [c] = await kit.waitCall(page, 'connect_bitunix');
  assert.deepEqual(c.args, ['bx-key', 'bx-secret']);
  await page.waitForFunction(() => document.querySelector('#bk-bitunix-out').classList.contains('error'));
  assert.equal(await kit.text(page, '#bk-bitunix-out'), 'Clés invalides : signature');
  assert.equal(await page.inputValue('#bk-bitunix-secret'), '');
  await page.click('#bk-ibkr-connect');
  const [ib] = await kit.waitCall(page, 'connect_ibkr');
  assert.deepEqual(ib.args, ['10.0.0.5', '4002']);
  await kit.screenshot(page, 'broker');
  await kit.assertClean(page);
});

test('markets: quote, 15 gainers then the pulse, the closed market, movers, P&L states and a confirmed close', async () => {
  const pnl = [
    { ok: true, error: false, flat: false, ticker: 'ABCD', qty: 100, avg_cost: 2, last: 2.5, pnl: 50, pnl_pct: 25 },
    { ok: false, error: false, flat: true, ticker: 'ABCD', qty: 0, pnl: null, pnl_pct: null, message: 'Aucune position ouverte pour ABCD' },
    { ok: false, error: false, flat: false, ticker: 'ABCD', qty: 100, pnl: null, pnl_pct: null, quote_unavailable: true, message: 'Position ABCD ouverte — quote indisponible' },
    { ok: false, error: true, ticker: 'ABCD', qty: null, pnl: null, pnl_pct: null, message: 'Lecture P&L impossible : ABCD' },
  ];
  const page = await env.open({ answers: { get_live_quote: '{"__async": true}', get_top_gainers_tws: '{"__async": true}',
    ibkr_close_position: '{"__async": true}', ibkr_get_pnl: pnl } });
  await page.click('#nav button[data-panel="markets"]');
  await page.fill('#mk-ticker', 'abcd');
  await page.click('#mk-quote-btn');
  await kit.push(page, '_onJvL2QuoteResult', { ticker: 'ABCD', last: 2.5, bid: 2.49, ask: 2.51, volume: 120000 });
  assert.match(await kit.text(page, '#mk-quote'), /ABCD\s+2\.5000\s+2\.4900\s+2\.5100/);
  await page.click('#mk-gainers-btn');
  const rows = [];
  for (let i = 0; i < 15; i++) rows.push({ ticker: 'T' + i, price: 2 + i, change_pct: 30 - i, relvol: 5, volume: 1000 * i, pulse_flag: 'alive' });
  await kit.push(page, '_onTopGainersResult', rows);
  await kit.push(page, '_onMarketPulse', { verdict: 'alive', mover: 'T0', max_dpx: 4.2, new_count: 3 });
  assert.equal(await page.locator('#mk-gainers tbody tr').count(), 15);
  assert.match(await kit.text(page, '#mk-pulse'), /actif — T0 \+4\.2 %/);
  await kit.push(page, '_onTopGainersResult', [{ market_closed: true, message: 'Marché fermé (20:15 ET)' }]);
  assert.equal(await kit.text(page, '#mk-closed'), 'Marché fermé (20:15 ET)');
  await page.click('#mk-bitunix-btn');
  await kit.push(page, '_onTopMoversCryptoResult', [{ symbol: 'BTCUSDT', price: 97000, change_pct: 3.2, volume: 1e6 }]);
  assert.match(await kit.text(page, '#mk-bitunix'), /BTCUSDT/);

  await page.fill('#mk-close-ticker', 'abcd');
  const kinds = [];
  for (let i = 0; i < 4; i++) {
    await page.click('#mk-pnl-btn');
    await page.waitForFunction((n) => window.__calls.filter((c) => c.method === 'ibkr_get_pnl').length === n, i + 1);
    await page.waitForTimeout(50);
    kinds.push([await page.getAttribute('#mk-pnl', 'data-kind'), await kit.text(page, '#mk-pnl')]);
  }
  assert.deepEqual(kinds.map((k) => k[0]), ['pos', 'flat', 'error', 'error']);
  assert.match(kinds[3][1], /^P&L illisible/);
  assert.doesNotMatch(kinds[3][1], /Aucune position/);

  await page.click('#mk-close');
  assert.equal((await kit.calls(page, 'ibkr_close_position')).length, 0);  // not before the confirmation
  await page.click('#mk-close-yes');
  const [close] = await kit.waitCall(page, 'ibkr_close_position');
  assert.deepEqual(close.args, ['ABCD']);
  await kit.push(page, '_onIbkrCloseResult', { ok: true, flat: false, remaining: 40, message: 'Fermeture partielle — reste 40' });
  assert.equal(await page.getAttribute('#mk-close-out', 'class'), 'result error');
  await kit.screenshot(page, 'markets');
  await kit.push(page, '_onTopGainersResult', kit.hostile(rows.slice(0, 3)));
  await kit.push(page, '_onJvL2QuoteResult', kit.hostile({ ticker: 'X', last: 1 }));
  await kit.assertClean(page);
});

test('forex: the board on a guarded push, an empty board, the kill-zone clock', async () => {
  const page = await env.open({ answers: { get_forex_board: '{"__async": true}', get_forex_kill_zone_status: '{"__async": true}' } });
  await page.click('#nav button[data-panel="forex"]');
  await page.click('#fx-board-btn');
  await kit.push(page, '_onForexBoardResult', [{ pair: 'EURUSD', bid: 1.085, ask: 1.0852, spread_pips: 2, change_pct: 0.12 }], { guarded: true });
  assert.match(await kit.text(page, '#fx-board'), /EURUSD\s+1\.08500\s+1\.08520/);
  await page.click('#fx-board-btn');
  await kit.push(page, '_onForexBoardResult', [], { guarded: true });
  assert.equal(await kit.text(page, '#fx-board-out'), 'Aucun broker forex connecté');
  await kit.push(page, '_onForexKillZoneResult', { active: true, kill_zone_name: 'London', time_utc: '08:00 UTC', next_kill_zone: null, market_closed: true });
  assert.equal(await kit.text(page, '#fx-kz'), '08:00 UTC — marché forex fermé — kill zone active : London');
  await kit.screenshot(page, 'forex');
  await kit.assertClean(page);
});

test('forex: the 13 pairs of the board through the real OANDA adapter and its fake service', async () => {
  const pushes = kit.helperOutput('forex-board').trim().split('\n').filter((l) => l);
  assert.equal(pushes.length, 1);
  const page = await env.open({ answers: { get_forex_board: '{"__async": true}', get_forex_kill_zone_status: '{"__async": true}' } });
  await page.click('#nav button[data-panel="forex"]');
  await page.click('#fx-board-btn');
  await page.evaluate(pushes[0]);
  assert.equal(await kit.text(page, '#fx-board-out'), '13 paires');
  assert.equal(await page.getAttribute('#fx-board-out', 'class'), 'result ok');
  const pairs = await page.$$eval('#fx-board tbody tr td:first-child', (tds) => tds.map((td) => td.textContent));
  assert.deepEqual(pairs, ['EURUSD', 'GBPUSD', 'USDJPY', 'USDCAD', 'AUDUSD', 'EURJPY', 'GBPJPY', 'EURCAD', 'AUDCAD',
    'AUDJPY', 'CADJPY', 'XAUUSD', 'XAGUSD']);
  // Every row priced by the fake service as the adapter read it: bid, ask, spread and the change.
  const rows = await page.$$eval('#fx-board tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.deepEqual(rows[0].slice(0, 3), ['EURUSD', '1.00000', '1.00002']);
  for (const r of rows) for (const cell of r.slice(1)) assert.ok(cell && cell !== '—', r.join(' | '));
  await kit.screenshot(page, 'forex_oanda_board');
  await kit.assertClean(page);
});

test('a guarded push to a page without its function makes no error', async () => {
  const page = await env.open();
  await page.evaluate(() => { delete window._onForexBoardResult; });
  await kit.push(page, '_onForexBoardResult', [], { guarded: true });
  await kit.assertClean(page);
});
