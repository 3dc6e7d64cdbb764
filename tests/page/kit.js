// The page test kit: the real ui/ served on 127.0.0.1, Debian's chromium driven by playwright-core,
// a stub bridge in place of the program and pushes made with the program's own script.
//
//   const kit = require('./kit');
//   const env = await kit.start();                 // server + browser (a missing browser throws)
//   const page = await env.open({ answers: { get_config: {...} } });
//   await kit.push(page, '_onJvStatusResult', record);
//   const calls = await kit.calls(page);           // [{method, args}] in call order
//   await kit.assertClean(page);                   // no injected element, no policy violation
//   await kit.screenshot(page, 'settings');
//   await env.close();
//
// The stub `window.ScannerAPI` offers exactly the real bridge's methods (listed by the
// `page_bridge` helper program); each call is recorded and answers its scripted JSON text, or
// {"ok": true}; calling a method the program does not have rejects and is recorded as unknown.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..', '..');
const UI = path.join(ROOT, 'ui');
const HELPER = process.env.ZT_PAGE_HELPER || path.join(ROOT, 'build', 'default', 'tests', 'helpers', 'page_bridge');
const SHOTS = process.env.ZT_SHOT_DIR || path.join(ROOT, 'build', 'default', 'tests', 'page');
const CHROMIUM = process.env.ZT_CHROMIUM || '/usr/bin/chromium';

// Texts a peer could send: each must stay text wherever the page shows it.
const HOSTILE = [
  'back`tick` ${window.__pwned=1} \\ back\\slash \\${x}',
  '</script><img src=x onerror="window.__pwned=1">',
  '<img src=x onerror=window.__pwned=1><zt-probe>gras</zt-probe>',
  'ligne\u2028séparée\u2029paragraphe',
  '\u202Etxet esrevni\u202C \u200Fbidi\u200E \u2066iso\u2069',
  '"quote\' & <svg onload=window.__pwned=1>',
];

// Every text of `value`, at any depth, replaced by a hostile text (cycled); numbers, booleans
// and null are kept, and keys listed in `keep` keep their value.
function hostile(value, keep = [], state = { i: 0 }) {
  if (typeof value === 'string') return HOSTILE[state.i++ % HOSTILE.length];
  if (Array.isArray(value)) return value.map((v) => hostile(v, keep, state));
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = keep.includes(k) ? v : hostile(v, keep, state);
    return out;
  }
  return value;
}

let methodList = null;
function bridgeMethods() {
  if (!methodList) {
    if (!fs.existsSync(HELPER)) throw new Error('programme page_bridge absent : ' + HELPER);
    methodList = JSON.parse(execFileSync(HELPER, ['methods'], { encoding: 'utf8' }));
  }
  return methodList;
}

// The program's script for one push of `record` (an object, or JSON text as is).
function pushScript(callback, record, { guarded = false } = {}) {
  const text = typeof record === 'string' ? record : JSON.stringify(record);
  const args = ['push', callback];
  if (guarded) args.push('guarded');
  return execFileSync(HELPER, args, { input: text, encoding: 'utf8' });
}

// The output of one of the helper's other modes (a bridge method run on real adapters and fakes).
function helperOutput(...args) {
  return execFileSync(HELPER, args, { encoding: 'utf8' });
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css',
  '.png': 'image/png', '.svg': 'image/svg+xml', '.wav': 'audio/wav', '.mp3': 'audio/mpeg', '.ico': 'image/x-icon' };

function serve() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const file = path.normalize(path.join(UI, decodeURIComponent(url.pathname === '/' ? '/index.html' : url.pathname)));
      if (!file.startsWith(UI + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(fs.readFileSync(file));
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// Runs in the page before its own scripts.
function stubBridge({ methods, answers }) {
  window.__calls = [];
  window.__unknown = [];
  window.__violations = [];
  window.__answers = answers || {};
  window.__pageErrors = [];
  document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));
  window.addEventListener('error', (e) => window.__pageErrors.push(String(e.message)));
  const known = new Set(methods);
  const answer = (method, args) => {
    let a = window.__answers[method];
    if (Array.isArray(a)) a = a.length === 0 ? [] : a.length > 1 ? a.shift() : a[0];
    if (typeof a === 'function') a = a(...args);
    if (a === undefined) return '{"ok": true}';
    if (a && typeof a.then === 'function') return a.then((x) => (typeof x === 'string' ? x : JSON.stringify(x)));
    return typeof a === 'string' ? a : JSON.stringify(a);
  };
  window.ScannerAPI = new Proxy({}, {
    get(_, name) {
      if (typeof name !== 'string' || name === 'then') return undefined;
      return (...args) => {
        if (!known.has(name)) {
          window.__unknown.push(name);
          return Promise.reject(new Error('méthode inconnue : ' + name));
        }
        window.__calls.push({ method: name, args: JSON.parse(JSON.stringify(args)) });
        return Promise.resolve(answer(name, args));
      };
    },
  });
}

async function start() {
  if (!fs.existsSync(CHROMIUM)) throw new Error('chromium absent (' + CHROMIUM + ') : scripts/install-deps l’installe');
  const { chromium } = require(path.join(ROOT, 'tests', 'node', 'node_modules', 'playwright-core'));
  const server = await serve();
  const base = 'http://127.0.0.1:' + server.address().port;
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required'],
  });
  const pages = [];
  return {
    base,
    browser,
    // A fresh page on ui/index.html with the stub bridge; `answers`: method -> record, JSON text,
    // list of answers (taken in turn, the last repeats; an empty list answers "[]", any other list
    // answer is given as JSON text or inside the list), or a function of the arguments run in the page
    // (it may answer a Promise: the call then waits for it).
    async open({ answers = {}, viewport = { width: 1280, height: 900 } } = {}) {
      const context = await browser.newContext({ viewport });
      const page = await context.newPage();
      pages.push(page);
      page.__consoleErrors = [];
      page.on('pageerror', (e) => page.__consoleErrors.push(String(e)));
      // The stub as one script text (the page's policy forbids eval, not an init script).
      const entries = Object.entries(answers).map(([k, v]) =>
        JSON.stringify(k) + ': ' + (typeof v === 'function' ? '(' + v.toString() + ')' : JSON.stringify(v)));
      await page.addInitScript({
        content: '(' + stubBridge.toString() + ')({ methods: ' + JSON.stringify(bridgeMethods()) +
          ', answers: {' + entries.join(', ') + '} });',
      });
      await page.goto(base + '/index.html');
      await page.waitForFunction(() => document.readyState === 'complete');
      return page;
    },
    async close() {
      await browser.close();
      await new Promise((r) => server.close(r));
    },
  };
}

// Sets the scripted answer of `method` from now on.
async function answer(page, method, value) {
  const text = typeof value === 'string' || Array.isArray(value) ? value : JSON.stringify(value);
  await page.evaluate(([m, a]) => { window.__answers[m] = a; }, [method, text]);
}

async function push(page, callback, record, opts) {
  await page.evaluate(pushScript(callback, record, opts));
}

async function calls(page, method) {
  const all = await page.evaluate(() => window.__calls);
  return method ? all.filter((c) => c.method === method) : all;
}

async function clearCalls(page) {
  await page.evaluate(() => { window.__calls.length = 0; });
}

// Waits until `method` has been called `n` times (default 1) and answers its calls.
async function waitCall(page, method, n = 1) {
  await page.waitForFunction(([m, k]) => window.__calls.filter((c) => c.method === m).length >= k, [method, n]);
  return calls(page, method);
}

// Nothing a peer sent became markup or ran, the policy was never violated, no unknown method
// was called and no script error happened. `images`: a selector of the images the page itself
// shows (thumbnails), which are not counted as injected.
async function assertClean(page, { images = null } = {}) {
  const state = await page.evaluate((allowed) => ({
    pwned: window.__pwned,
    injected: [...document.querySelectorAll('img, svg, script:not([src]), iframe, object, embed, zt-probe')]
      .filter((n) => !(allowed && n.matches(allowed))).length,
    violations: window.__violations,
    unknown: window.__unknown,
    errors: window.__pageErrors,
  }), images);
  assert.equal(state.pwned, undefined, 'un texte a été exécuté');
  assert.equal(state.injected, 0, 'un texte est devenu un élément');
  assert.deepEqual(state.violations, [], 'violation de la politique de sécurité');
  assert.deepEqual(state.unknown, [], 'méthode inexistante appelée');
  assert.deepEqual(state.errors.concat(page.__consoleErrors), [], 'erreur de script');
}

async function screenshot(page, name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  const file = path.join(SHOTS, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Text of the element matching `selector`.
async function text(page, selector) {
  return page.locator(selector).first().innerText();
}

// Page files that use a markup or code sink on text: innerHTML, outerHTML, insertAdjacentHTML,
// document.write, eval, new Function. Answers the offending lines.
function sinkLines() {
  const out = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const f = path.join(dir, e.name);
      if (e.isDirectory()) walk(f);
      else if (/\.(js|html)$/.test(e.name)) {
        fs.readFileSync(f, 'utf8').split('\n').forEach((line, i) => {
          if (/\b(innerHTML|outerHTML|insertAdjacentHTML)\b|document\.write|\beval\s*\(|new\s+Function\b|setTimeout\s*\(\s*['"`]/.test(line))
            out.push(path.relative(ROOT, f) + ':' + (i + 1) + ': ' + line.trim());
        });
      }
    }
  };
  walk(UI);
  return out;
}

module.exports = { HOSTILE, hostile, start, answer, push, pushScript, calls, clearCalls, waitCall, assertClean,
  screenshot, text, sinkLines, bridgeMethods, helperOutput };
