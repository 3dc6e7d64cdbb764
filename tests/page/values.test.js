// What the trader reads when data is missing or a call fails, across the panels: an absent value
// reads "—" in every table (never 0, 0.00, 0.0 % or an empty cell), a failure shows the program's
// own text in the error colour and an empty answer is never a green success, the position card
// shows the position's P&L, a start refused by the engine or a session it ended at once reads as
// such, the saved theme is drawn at load and on change, and long texts stay inside their card.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./kit');

let env;
before(async () => { env = await kit.start(); });
after(async () => { if (env) await env.close(); });

const BAD = 'rgb(248, 81, 73)';    // --bad of the dark palette
const GOOD = 'rgb(63, 185, 80)';   // --good of the dark palette

const colour = (page, sel) => page.$eval(sel, (n) => getComputedStyle(n).color);

// Every body cell of the tables under `root`, as text, with its column header.
async function cells(page, root) {
  return page.$$eval(root + ' table tr', (trs) => {
    const out = [];
    let heads = [];
    for (const tr of trs) {
      const th = [...tr.querySelectorAll('th')];
      const td = [...tr.querySelectorAll('td')];
      if (th.length && !td.length) { heads = th.map((x) => x.textContent); continue; }
      td.forEach((c, i) => out.push({ head: th.length ? th[0].textContent : heads[i] || '', text: c.textContent, button: !!c.querySelector('button') }));
    }
    return out;
  });
}

// The cells of absent values: each reads "—"; `known` lists the headers whose values were given.
function assertAbsent(list, known, where) {
  assert.ok(list.length > 0, where + ' : aucune cellule');
  for (const c of list) {
    if (c.button || known.includes(c.head)) continue;
    assert.equal(c.text, '—', where + ' / ' + c.head + ' : « ' + c.text + ' »');
  }
}

test('an absent value reads "—" in every table of every panel', async () => {
  const page = await env.open({ answers: {
    get_live_quote: '{"__async": true}', get_top_gainers_tws: '{"__async": true}', get_top_movers_bitunix: '{"__async": true}',
    get_forex_board: '{"__async": true}', jorvane_status: '{"__async": true}', get_watchlist: [],
    get_journal: [[{ id: 'a1' }]], get_history: [[{ ticker: 'ACME' }]],
  } });
  await page.click('#nav button[data-panel="markets"]');
  await page.fill('#mk-ticker', 'abcd');
  await page.click('#mk-quote-btn');
  await kit.push(page, '_onJvL2QuoteResult', { last: null, bid: null });  // no ticker in the record: the one asked
  assertAbsent(await cells(page, '#mk-quote'), ['Ticker'], 'quote');
  assert.equal((await cells(page, '#mk-quote'))[0].text, 'ABCD');
  await page.click('#mk-gainers-btn');
  await kit.push(page, '_onTopGainersResult', [{ ticker: 'T1', price: null, change_pct: null, relvol: null, volume: null, pulse_flag: null }, {}]);
  assertAbsent(await cells(page, '#mk-gainers'), ['#', 'Ticker'], 'gainers');
  await page.click('#mk-bitunix-btn');
  await kit.push(page, '_onTopMoversCryptoResult', [{ symbol: 'BTCUSDT' }, { price: null }]);
  assertAbsent(await cells(page, '#mk-bitunix'), ['Symbole'], 'movers');
  assert.equal((await cells(page, '#mk-bitunix'))[4].text, '—');  // the second row has no symbol

  await page.click('#nav button[data-panel="forex"]');
  await page.click('#fx-board-btn');
  await kit.push(page, '_onForexBoardResult', [{ pair: 'EURUSD', bid: null, ask: null, spread_pips: null, change_pct: null }, { bid: 1.1 }], { guarded: true });
  assertAbsent(await cells(page, '#fx-board'), ['Paire', 'Bid'], 'forex');
  assert.equal((await cells(page, '#fx-board'))[5].text, '—');  // the second row has no pair

  await page.click('#nav button[data-panel="jorvane"]');
  await kit.waitCall(page, 'jorvane_status');
  await kit.push(page, '_onJvStatusResult', { state: 'HOLD', active: true, position: { ticker: 'ABCD' }, candidate: { entry: null },
    ranked: [{ score: null }, {}], log: [] });
  assertAbsent(await cells(page, '#jv-position'), ['Ticker'], 'position');
  assertAbsent(await cells(page, '#jv-candidate'), [], 'candidat');
  assertAbsent(await cells(page, '#jv-ranked'), ['#'], 'classement');
  await kit.push(page, '_onPreMarketIntelUpdate', { type: 'premarket_intel_update', top_pick: null, watchlist: [{ ticker: 'ABCD' }] });
  assertAbsent(await cells(page, '#jv-pm'), ['Ticker'], 'pré-marché');

  await page.click('#nav button[data-panel="journal"]');
  await page.waitForSelector('tr[data-id="a1"]');
  assertAbsent(await cells(page, '#journal-list'), [], 'journal');
  await page.click('#nav button[data-panel="scanner"]');
  await page.click('#history-show');
  await page.waitForSelector('#history-list table');
  assertAbsent(await cells(page, '#history-list'), ['Ticker'], 'historique');
  await kit.screenshot(page, 'values_absent');
  await kit.assertClean(page);
});

test('a failure shows the program\'s text in the error colour; an empty answer is no green success', async () => {
  const page = await env.open({ answers: { get_forex_board: '{"__async": true}', get_top_movers_bitunix: '{"__async": true}',
    get_top_movers_kraken: '{"__async": true}', get_top_gainers_tws: '{"__async": true}',
    get_forex_quote: { ok: false, message: 'OANDA : instrument inconnu EUR_XYZ' } } });
  await page.click('#nav button[data-panel="forex"]');
  const failures = [
    { ok: false, message: 'OANDA : lecture des prix refusée (HTTP 400 : Invalid instrument EUR_NOK)' },
    { error: 'Tableau forex indisponible : délai dépassé' },
  ];
  for (const f of failures) {
    await page.click('#fx-board-btn');
    await kit.push(page, '_onForexBoardResult', f, { guarded: true });
    assert.equal(await kit.text(page, '#fx-board-out'), f.message || f.error);
    assert.equal(await colour(page, '#fx-board-out'), BAD);
  }
  await page.click('#fx-board-btn');
  await kit.push(page, '_onForexBoardResult', [], { guarded: true });
  assert.equal(await colour(page, '#fx-board-out'), BAD);
  await page.fill('#fx-pair', 'EURXYZ');
  await page.click('#fx-quote-btn');
  await page.waitForFunction(() => document.querySelector('#fx-quote').textContent.includes('EUR_XYZ'));
  assert.equal(await colour(page, '#fx-quote'), BAD);

  await page.click('#nav button[data-panel="markets"]');
  await page.click('#mk-bitunix-btn');
  await kit.push(page, '_onTopMoversCryptoResult', { ok: false, message: 'Bitunix non connecté' });
  assert.equal(await kit.text(page, '#mk-bitunix-out'), 'Bitunix non connecté');
  assert.equal(await colour(page, '#mk-bitunix-out'), BAD);
  await page.click('#mk-kraken-btn');
  await kit.push(page, '_onTopMoversKrakenResult', []);
  assert.doesNotMatch(await kit.text(page, '#mk-kraken-out'), /0 valeurs/);
  assert.notEqual(await colour(page, '#mk-kraken-out'), GOOD);
  await page.click('#mk-gainers-btn');
  await kit.push(page, '_onTopGainersResult', { ok: false, message: 'TWS non connecté' });
  assert.equal(await colour(page, '#mk-gainers-out'), BAD);
  await kit.assertClean(page);
});

test('the position card shows its P&L; a refused start and a session the engine ended at once read as such', async () => {
  const page = await env.open({ answers: { jorvane_status: '{"__async": true}', jorvane_start: '{"__async": true}', get_watchlist: [] } });
  await page.click('#nav button[data-panel="jorvane"]');
  await kit.waitCall(page, 'jorvane_status');
  const position = { ticker: 'ABCD', qty: 300, entry: 2.05, stop: 1.9, target: 2.5, pnl: -12.5, pnl_pct: -2.03 };
  await kit.push(page, '_onJvStatusResult', { state: 'HOLD', active: true, position, log: [] });
  assert.match(await kit.text(page, '#jv-position'), /P&L\s+-12\.50 \$ \(-2\.0 %\)/);
  await kit.push(page, '_onJvStatusResult', { state: 'HOLD', active: true, position: Object.assign({}, position, { pnl: 40, pnl_pct: 6.5 }), log: [] });
  assert.match(await kit.text(page, '#jv-position'), /P&L\s+\+40\.00 \$ \(\+6\.5 %\)/);

  await page.click('#jv-start');
  await kit.push(page, '_onJvStartResult', { ok: false, message: '❌ Capital invalide : « -5000 » doit être un nombre positif' });
  assert.equal(await kit.text(page, '#jv-start-out'), '❌ Capital invalide : « -5000 » doit être un nombre positif');
  assert.equal(await colour(page, '#jv-start-out'), BAD);

  await kit.clearCalls(page);
  await page.click('#jv-start');
  await kit.push(page, '_onJvStartResult', { ok: true, message: 'JORVANE démarre — IBKR TIER_1 mode SEMI_AUTO' });
  await kit.waitCall(page, 'jorvane_status');
  await kit.push(page, '_onJvStatusResult', { state: 'IDLE', active: false, position: null,
    log: [{ ts: '20:15:00 ET', level: 'WARN', event: 'MARKET_CLOSED', detail: 'Marché fermé — JORVANE arrêté' }] });
  const said = await kit.text(page, '#jv-start-out');
  assert.doesNotMatch(said, /démarre/);
  assert.match(said, /MARKET_CLOSED : Marché fermé — JORVANE arrêté/);
  assert.equal(await colour(page, '#jv-start-out'), BAD);
  await kit.assertClean(page);
});

test('the saved theme is drawn at load and on change; the language note; hidden stays hidden; long texts stay inside', async () => {
  const long = 'X'.repeat(300);
  const page = await env.open({ answers: { get_config: { theme: 'light', lang: 'en', watchlist: [long], available_models: [] },
    get_anthropic_status: { ok: true, key_len: 40 }, save_theme: { ok: true } } });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(243, 245, 247)');
  assert.equal(await page.isHidden('#inject-form'), true);
  assert.equal(await page.isHidden('#scan-error'), true);
  await page.click('#nav button[data-panel="settings"]');
  await page.waitForSelector('#set-watch-list li');
  assert.match(await kit.text(page, '#set-lang-note'), /fenêtre elle-même reste en français/);
  const chip = await page.$eval('#set-watch-list li', (x) => x.getBoundingClientRect().right);
  const card = await page.$eval('#set-watch-list', (x) => x.closest('.card').getBoundingClientRect().right);
  assert.ok(chip <= card + 1, 'la pastille déborde : ' + chip + ' > ' + card);
  assert.equal(await page.$eval('#set-watch-list li span', (s) => getComputedStyle(s).textOverflow), 'ellipsis');
  // The form controls take the palette's colours, not the engine's own.
  assert.equal(await page.$eval('#set-theme', (s) => getComputedStyle(s).backgroundColor), 'rgb(255, 255, 255)');
  assert.equal(await page.$eval('#set-theme', (s) => getComputedStyle(s).color), 'rgb(31, 35, 40)');
  await page.selectOption('#set-theme', 'dark');
  const [saved] = await kit.waitCall(page, 'save_theme');
  assert.deepEqual(saved.args, ['dark']);
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
  assert.equal(await page.$eval('#set-theme', (s) => getComputedStyle(s).backgroundColor), 'rgb(11, 14, 18)');
  assert.equal(await page.$eval('#set-theme', (s) => getComputedStyle(s).color), 'rgb(230, 233, 238)');
  await kit.screenshot(page, 'values_theme');
  await kit.assertClean(page);
});
