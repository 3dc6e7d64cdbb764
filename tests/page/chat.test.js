// The chat line and the chart panel from stub answers and the program's own pushes: a command
// shows its elapsed time until its answer, every answer type renders with the model's texts as
// text (hostile ones included), the chosen images show as thumbnails and the analysis as text.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const kit = require('./kit');

let env;
before(async () => { env = await kit.start(); });
after(async () => { if (env) await env.close(); });

// A 1x1 PNG and the same bytes announced as another type.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

const ANSWERS = {
  news: { type: 'news', ticker: 'ACME', content: 'Acme a reçu un avis favorable.\nDeuxième ligne.', url: 'https://www.globenewswire.com/a' },
  info: { type: 'info', ticker: 'ACME', content: 'Score : ★★★☆☆\nbrut 3 = 3.0\n\nSizing : 0.5%' },
  squeeze: { type: 'squeeze', ticker: 'ACME', score: '8/10', status: '🚀 PROFIL GAMMA — exécution immédiate si GO',
    details: 'Float     : 1.2M\nMCap      : $12M\nScore     : 8/10' },
  update_result: { type: 'update_result', ticker: 'ACME', new_news_found: true, verdict_class: 'go', verdict_title: '✅ GO',
    verdict_sub: 'cassure validée', stars: '★★★★☆', score_detail: 'brut 4 = 4.0', news_summary: 'Contrat DoD',
    signals: [{ icon: '✅', label: 'Catalyseur', detail: 'DoD' }], token_stats: { cost_usd: 0.0305 } },
  alpha: { type: 'alpha', cmd: 'briefing', items: [{ ticker: 'NVDA', why: 'earnings jeudi' }, { ticker: 'TSLA', why: 'livraisons' }],
    summary: 'Semaine chargée', token_stats: { cost_usd: 0.12 } },
  alpha_error: { type: 'alpha', cmd: 'error', error: 'Parse JSON échoué : pas de JSON', raw: 'Idées du jour :\n1. NVDA', token_stats: { cost_usd: 0.05 } },
  error: { error: 'Aucun scan en cache pour ACME — lance un scan d\'abord' },
};

async function command(page, cmd, mode) {
  await page.click('#nav button[data-panel="chat"]');
  if (mode) await page.selectOption('#chat-mode', mode);
  await page.fill('#chat-cmd', cmd);
  await page.click('#chat-send');
}

test('a command shows its elapsed time, then each answer type renders as text', async () => {
  const page = await env.open();
  await command(page, ' update ACME ', 'crypto');
  const [call] = await kit.waitCall(page, 'execute_command');
  assert.deepEqual(call.args, ['update ACME', 'crypto']);
  assert.match(await kit.text(page, '#chat-status'), /Commande en cours : update ACME \[crypto\] — \d+ s/);
  assert.equal(await page.isDisabled('#chat-send'), true);
  await kit.push(page, '_onCmdResult', ANSWERS.update_result);
  await page.waitForSelector('.chat-result[data-type="update_result"]');
  assert.equal(await kit.text(page, '#chat-status'), '');
  assert.equal(await page.isDisabled('#chat-send'), false);
  const card = await kit.text(page, '.chat-result[data-type="update_result"]');
  for (const v of ['ACME', '✅ GO', 'cassure validée', '🆕 nouvelle news', 'Contrat DoD', '$0.03050']) assert.ok(card.includes(v), v);

  const shown = {
    news: ['Acme a reçu un avis favorable.\nDeuxième ligne.'],
    info: ['Score : ★★★☆☆\nbrut 3 = 3.0\n\nSizing : 0.5%'],
    squeeze: ['8/10', '🚀 PROFIL GAMMA', 'Float     : 1.2M\nMCap      : $12M'],
    alpha: ['NVDA', 'earnings jeudi', 'TSLA', 'Semaine chargée', '$0.12000'],
    'alpha-error': ['Parse JSON échoué : pas de JSON', 'Idées du jour :\n1. NVDA'],
  };
  for (const [key, rec] of [['news', ANSWERS.news], ['info', ANSWERS.info], ['squeeze', ANSWERS.squeeze], ['alpha', ANSWERS.alpha],
    ['alpha-error', ANSWERS.alpha_error]]) {
    await command(page, 'cmd ' + key);
    await kit.push(page, '_onCmdResult', rec);
    const sel = '.chat-entry:first-child .chat-result[data-type="' + key + '"]';
    await page.waitForSelector(sel);
    const got = await page.locator(sel).evaluate((n) => n.textContent);
    for (const v of shown[key]) assert.ok(got.includes(v), key + ' : ' + v + ' absent de ' + JSON.stringify(got));
  }
  await page.locator('.chat-entry .chat-link').first().click();
  const [open] = await kit.waitCall(page, 'open_url');
  assert.deepEqual(open.args, ['https://www.globenewswire.com/a']);
  await command(page, 'update ZZZ');
  await kit.push(page, '_onCmdResult', ANSWERS.error);
  await page.waitForSelector('.chat-entry:first-child .chat-error');
  assert.equal(await kit.text(page, '.chat-entry:first-child .chat-error'), 'Aucun scan en cache pour ACME — lance un scan d\'abord');
  await kit.screenshot(page, 'chat_answers');
  await kit.assertClean(page);
});

test('hostile model texts in every answer type stay text', async () => {
  const page = await env.open();
  for (const rec of Object.values(ANSWERS)) {
    await command(page, 'x');
    const evil = kit.hostile(rec, ['type', 'cmd', 'token_stats', 'new_news_found']);
    if (evil.url) evil.url = 'javascript:window.__pwned=1';
    if (rec.type === 'alpha' && rec.cmd !== 'error') evil['<img src=x onerror=window.__pwned=1>'] = { '${x}': ['</script>'] };
    await kit.push(page, '_onCmdResult', evil);
  }
  await page.waitForFunction((n) => document.querySelectorAll('.chat-entry').length === n, Object.keys(ANSWERS).length);
  assert.equal(await page.locator('.chat-link').count(), 0);  // no web address: no link
  const all = await kit.text(page, '#chat-log');
  assert.ok(all.includes('<img src=x onerror=window.__pwned=1>'));
  assert.ok(all.includes('back`tick` ${window.__pwned=1}'));
  await kit.screenshot(page, 'chat_hostile');
  await kit.assertClean(page);
});

test('the chart panel shows the two chosen images as thumbnails and the analysis as text', async () => {
  const images = [
    { path: '/tmp/a.png', filename: 'a.png', b64: PNG, mime: 'image/png' },
    { path: '/tmp/b.png', filename: '<b>b</b>.png', b64: PNG, mime: 'text/html' },
  ];
  const page = await env.open({ answers: { open_image_dialog: [null, images] } });
  await page.click('#nav button[data-panel="chart"]');
  await page.click('#chart-pick');  // cancelled: nothing
  await kit.waitCall(page, 'open_image_dialog');
  assert.equal(await page.locator('.chart-thumb').count(), 0);
  await page.click('#chart-pick');
  await page.waitForSelector('.chart-thumb-img');
  assert.equal(await page.locator('.chart-thumb').count(), 2);
  assert.equal(await page.locator('img.chart-thumb-img').count(), 1);  // only an image media type becomes an image
  assert.equal(await page.getAttribute('img.chart-thumb-img', 'src'), 'data:image/png;base64,' + PNG);
  assert.ok((await kit.text(page, '#chart-thumbs')).includes('<b>b</b>.png'));

  await page.fill('#chart-question', 'Niveaux clés ?');
  await page.click('#chart-go');
  const [call] = await kit.waitCall(page, 'analyze_chart');
  assert.deepEqual(JSON.parse(call.args[0]), [{ b64: PNG, mime: 'image/png' }, { b64: PNG, mime: 'text/html' }]);
  assert.equal(call.args[1], 'Niveaux clés ?');
  assert.match(await kit.text(page, '#chart-status'), /Analyse en cours… \d+ s/);
  const content = 'Tendance haussière.\nRésistance 2.40\n' + kit.HOSTILE.join('\n');
  await kit.push(page, '_onChartResult', { type: 'chart', content, token_stats: { input: 1500, output: 400, total: 1900, cost_usd: 0.0105, charts: 2 } });
  await page.waitForSelector('#chart-answer:not([hidden])');
  assert.equal(await page.locator('#chart-answer').evaluate((n) => n.textContent), content);
  assert.equal(await kit.text(page, '#chart-cost'), 'Coût : $0.01050 · charts : 2 · tokens : 1900');
  await kit.screenshot(page, 'chart_panel');
  await kit.assertClean(page, { images: 'img.chart-thumb-img[src^="data:image/"]' });

  await page.click('#chart-go');
  await kit.waitCall(page, 'analyze_chart', 2);
  await kit.push(page, '_onChartResult', { type: 'chart_error', content: 'Erreur : Erreur API Anthropic 529 <i>x</i>' });
  await page.waitForSelector('#chart-error:not([hidden])');
  assert.equal(await kit.text(page, '#chart-error'), 'Erreur : Erreur API Anthropic 529 <i>x</i>');
  assert.equal(await page.isHidden('#chart-answer'), true);
  await kit.assertClean(page, { images: 'img.chart-thumb-img[src^="data:image/"]' });
});
