// The phone's page and the debug console in Debian's chromium against the real server (the
// mobile_server helper: the program's HTTP server over a scripted engine). The page runs at
// 390 x 844 on Playwright's clock, so its 5 s and 2 s polls move only when the test says so.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const kit = require('./kit');

const ROOT = path.resolve(__dirname, '..', '..');
const HELPERS = process.env.ZT_PAGE_HELPER ? path.dirname(process.env.ZT_PAGE_HELPER)
  : path.join(ROOT, 'build', 'default', 'tests', 'helpers');
const CHROMIUM = process.env.ZT_CHROMIUM || '/usr/bin/chromium';
const PHONE = { width: 390, height: 844 };

// The helper program: one JSON line in, one JSON line out.
function startServer() {
  const child = spawn(path.join(HELPERS, 'mobile_server'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  // The program's own printed lines pass by; the answers are the JSON lines.
  lines.on('line', (l) => {
    if (!l.startsWith('{')) return;
    const w = waiting.shift();
    if (w) w(JSON.parse(l));
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  return next().then((hello) => ({
    port: hello.port,
    key: hello.key,
    base: 'http://127.0.0.1:' + hello.port,
    send(cmd) { const p = next(); child.stdin.write(JSON.stringify(cmd) + '\n'); return p; },
    close() { child.stdin.end(); return new Promise((r) => child.on('exit', r)); },
  }));
}

const MARKUP = '<img src=x onerror="window.__pwned=1"><zt-probe>gras</zt-probe>';
const STATUS = {
  state: 'FOCUS', active: true, mode: 'AUTO', market_mode: 'intraday', daily_pnl: 12.5, trades_today: 2,
  session_realized: -20.25, pending_approval: true,
  position: { ticker: 'ABCD', direction: 'long', qty: 100, entry: 2.5, stop: 2.3, target: 3.1, pnl: 12.5 },
  candidate: { ticker: 'WXYZ', score: 8, verdict_class: 'GO', entry: 4.1, stop: 3.9, target: 4.7,
    rationale: 'Rationale ' + MARKUP, approval_rationale: 'Pump propre' },
  log: [{ ts: '10:30:05 ET', level: 'WARN', event: 'PENDING_APPROVAL', detail: 'Détail ' + MARKUP, owner: 'jorvane' }],
  broker: { name: 'IBKR', connected: true, tier: 'TIER_1' },
};

let server;
let browser;
before(async () => {
  const { chromium } = require(path.join(ROOT, 'tests', 'node', 'node_modules', 'playwright-core'));
  assert.ok(require('node:fs').existsSync(CHROMIUM), 'chromium absent : ' + CHROMIUM);
  server = await startServer();
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
});
after(async () => {
  if (browser) await browser.close();
  if (server) await server.close();
});

async function phonePage() {
  const context = await browser.newContext({ viewport: PHONE, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
  const page = await context.newPage();
  page.__errors = [];
  page.on('pageerror', (e) => page.__errors.push(String(e)));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  await page.clock.install();
  await page.goto(server.base + '/');
  return page;
}

async function clean(page) {
  const state = await page.evaluate(() => ({
    pwned: window.__pwned,
    injected: document.querySelectorAll('img, svg, iframe, object, embed, zt-probe').length,
    violations: window.__violations,
  }));
  assert.equal(state.pwned, undefined);
  assert.equal(state.injected, 0);
  assert.deepEqual(state.violations, []);
  assert.deepEqual(page.__errors, []);
}

test('the phone page stores the key, fills its cards and sends the trader\'s taps', async () => {
  await server.send({ op: 'script', snap: STATUS,
    gainers: [{ ticker: MARKUP, price: 0.42, change_pct: 31.5, relvol: 6 }, { symbol: 'BTCUSDT', price: 95000 }] });
  await server.send({ op: 'calls' });
  const page = await phonePage();

  // No key yet: the page asks for it.
  await page.waitForSelector('#key-dialog[open]');
  await page.fill('#key-input', server.key);
  await page.click('#key-save');
  await page.waitForFunction(() => document.querySelector('#state').textContent === 'FOCUS');
  assert.equal(await page.evaluate(() => localStorage.getItem('zetrona_api_key')), server.key);
  assert.equal(await kit.text(page, '#pos-ticker'), 'ABCD');
  assert.equal(await kit.text(page, '#pnl-open'), '+12.50 $');
  assert.equal(await kit.text(page, '#pnl-realized'), '-20.25 $');
  assert.equal(await kit.text(page, '#cand-ticker'), 'WXYZ');
  assert.equal(await kit.text(page, '#cand-rationale'), 'Rationale ' + MARKUP);
  assert.match(await kit.text(page, '#events'), /Détail <img/);
  await kit.screenshot(page, 'mobile-status');

  // Every control is within reach of a thumb on the phone's screen: wide enough, inside the width.
  const sizes = await page.$$eval('button', (bs) => bs.filter((b) => b.offsetParent).map((b) => {
    const r = b.getBoundingClientRect();
    return { id: b.id, h: r.height, right: r.right };
  }));
  for (const s of sizes) {
    assert.ok(s.h >= 44, s.id + ' trop petit');
    assert.ok(s.right <= 390, s.id + ' déborde');
  }

  await page.click('#btn-approve');
  await page.waitForFunction(() => document.querySelector('#notice').textContent.includes('approuvé'));
  await page.click('#btn-reject');
  await page.waitForFunction(() => document.querySelector('#notice').textContent.includes('rejeté'));
  assert.deepEqual((await server.send({ op: 'calls' })).calls, ['approve', 'reject']);

  // A dismissed flash-close confirmation sends nothing; an accepted one sends the command.
  page.once('dialog', (d) => d.dismiss());
  await page.click('#btn-flash');
  await page.clock.runFor(100);
  assert.deepEqual((await server.send({ op: 'calls' })).calls, []);
  page.once('dialog', (d) => d.accept());
  await page.click('#btn-flash');
  await page.waitForFunction(() => document.querySelector('#notice').textContent.includes('Flash close'));
  assert.deepEqual((await server.send({ op: 'calls' })).calls, ['flash_close ABCD 12.500000']);

  // Gainers: a hostile ticker stays text.
  await page.click('#btn-gainers');
  await page.waitForFunction(() => document.querySelectorAll('#more td').length > 0);
  assert.match(await kit.text(page, '#more'), /<img src=x/);
  await clean(page);
  await kit.screenshot(page, 'mobile-gainers');

  // The 5 s poll goes on with the key; after a refusal the page asks for the key again.
  await page.evaluate(() => localStorage.setItem('zetrona_api_key', 'wrong-key'));
  await page.clock.runFor(5000);
  await page.waitForSelector('#key-dialog[open]');
  assert.equal(await page.evaluate(() => localStorage.getItem('zetrona_api_key')), null);
  assert.equal(await page.isVisible('#key-error'), true);
  await kit.screenshot(page, 'mobile-key');
  await page.context().close();
});

test('the debug console colours its lines, copies, clears and sees the server go', async () => {
  await server.send({ op: 'ring', lines: ['❌ échec', '⚠️ attention', '✅ connecté', '[JORVANE] [10:30:05 ET] SCAN', 'rien',
    '<b>balise</b>'] });
  const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.base });
  const page = await context.newPage();
  await page.clock.install();
  await page.goto(server.base + '/debug');
  await page.waitForFunction(() => document.querySelectorAll('#term .line').length >= 6);
  const kinds = await page.$$eval('#term .line', (ls) => ls.map((l) => [l.textContent, l.className]));
  const byText = Object.fromEntries(kinds);
  assert.equal(byText['❌ échec'], 'line error');
  assert.equal(byText['⚠️ attention'], 'line warning');
  assert.equal(byText['✅ connecté'], 'line success');
  assert.equal(byText['[JORVANE] [10:30:05 ET] SCAN'], 'line engine');
  assert.equal(byText['rien'], 'line plain');
  assert.equal(byText['<b>balise</b>'], 'line plain');
  assert.equal(await page.$$eval('#term b', (b) => b.length), 0);
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.line.error')).color), 'rgb(248, 113, 113)');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.line.warning')).color), 'rgb(251, 191, 36)');
  assert.match(await kit.text(page, '#count'), /^\d+ lignes$/);
  await kit.screenshot(page, 'debug-console');

  await page.click('#copy');
  await page.waitForFunction(() => document.querySelector('#copy').textContent === '✅ Copié !');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.ok(copied.split('\n').includes('⚠️ attention'));
  await page.clock.runFor(2100);
  assert.equal(await kit.text(page, '#copy'), '📋 Copier tout');

  // A read already answered but not yet delivered when the trader clears: its lines stay gone.
  let release;
  const held = new Promise((r) => { release = r; });
  let answered;
  const served = new Promise((r) => { answered = r; });
  await page.route('**/debug/stream*', async (route) => {
    const response = await route.fetch();
    answered();
    await held;
    await route.fulfill({ response });
  }, { times: 1 });
  await server.send({ op: 'ring', lines: ['avant le vidage'] });
  await page.clock.runFor(2000);
  await served;
  await page.click('#clear');
  const delivered = page.waitForEvent('requestfinished', (r) => r.url().includes('/debug/stream'));
  release();
  await delivered;
  await page.evaluate(() => fetch('/debug/stream?offset=0').then((r) => r.text()));
  assert.equal(await page.$$eval('#term .line', (l) => l.length), 0);
  await server.send({ op: 'ring', lines: ['après le vidage'] });
  await page.clock.runFor(2000);
  await page.waitForFunction(() => document.querySelector('#term').textContent.includes('après le vidage'));
  const after = await page.$$eval('#term .line', (ls) => ls.map((l) => l.textContent));
  assert.ok(!after.includes('❌ échec'), 'la console a repris avant le vidage');

  await server.send({ op: 'stop' });
  await page.clock.runFor(2000);
  await page.waitForFunction(() => document.querySelector('#status').textContent === '● déconnecté');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#status')).color), 'rgb(248, 113, 113)');
  await kit.screenshot(page, 'debug-console-disconnected');
  await context.close();
});
