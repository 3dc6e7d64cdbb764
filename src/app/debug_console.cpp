#include "app/debug_console.hpp"

namespace zetrona::app {

std::string_view debug_console_html() {
  return R"HTML(<!DOCTYPE html>
<html lang="fr">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Zetrona Debug</title>
<link rel="stylesheet" href="/debug/console.css">
</head>
<body>
<header>
  <span class="title">🦅 ZETRONA DEBUG</span>
  <span class="badge">LIVE</span>
  <span class="spacer"></span>
  <button id="copy" type="button">📋 Copier tout</button>
  <button id="clear" type="button">🗑 Effacer</button>
  <span id="count">0 lignes</span>
</header>
<main id="term" aria-live="polite"></main>
<footer>
  <label><input type="checkbox" id="autoscroll" checked> Auto-scroll</label>
  <span class="info">Refresh : 2s | Buffer : 500 lignes</span>
  <span id="status" class="status">● connecté</span>
</footer>
<script src="/debug/console.js"></script>
</body>
</html>
)HTML";
}

std::string_view debug_console_js() {
  return R"JS('use strict';
(function () {
  var term = document.getElementById('term');
  var count = document.getElementById('count');
  var status = document.getElementById('status');
  var auto = document.getElementById('autoscroll');
  var copyBtn = document.getElementById('copy');
  var offset = 0;
  var lines = [];

  // The first rule that matches gives the line's class.
  var RULES = [
    ['error', ['❌', 'ERROR', 'Error', 'Traceback (most recent call last)', 'terminate called']],
    ['warning', ['⚠️', 'WARN', '⛔']],
    ['success', ['✅', 'OK', 'connecté']],
    ['engine', ['🦅', 'JORVANE', 'SCAN', 'CANDIDATE']]
  ];
  function kindOf(line) {
    for (var i = 0; i < RULES.length; i++) {
      for (var j = 0; j < RULES[i][1].length; j++) {
        if (line.indexOf(RULES[i][1][j]) !== -1) return RULES[i][0];
      }
    }
    return 'plain';
  }
  function showCount() { count.textContent = lines.length + ' lignes'; }
  function setStatus(up) {
    status.textContent = up ? '● connecté' : '● déconnecté';
    status.className = up ? 'status up' : 'status down';
  }
  function append(newLines) {
    var frag = document.createDocumentFragment();
    newLines.forEach(function (text) {
      var div = document.createElement('div');
      div.className = 'line ' + kindOf(String(text));
      div.textContent = String(text);
      frag.appendChild(div);
      lines.push(String(text));
    });
    term.appendChild(frag);
    showCount();
    if (auto.checked) term.scrollTop = term.scrollHeight;
  }
  // A read sent before the trader cleared the console answers for the old offset: it is dropped,
  // and no read goes out until the server has cleared its ring.
  var epoch = 0;
  var clearing = false;
  function poll() {
    if (clearing) return;
    var mine = epoch;
    fetch('/debug/stream?offset=' + offset, { cache: 'no-store' })
      .then(function (r) { if (!r.ok) throw new Error('HTTP ' + r.status); return r.json(); })
      .then(function (data) {
        if (mine !== epoch) return;
        setStatus(true);
        if (data && Array.isArray(data.lines) && data.lines.length) {
          append(data.lines);
        }
        if (data && typeof data.total === 'number') offset = data.total;
      })
      .catch(function () { if (mine === epoch) setStatus(false); });
  }
  function copyText(text) {
    if (navigator.clipboard && navigator.clipboard.writeText) return navigator.clipboard.writeText(text);
    var area = document.createElement('textarea');
    area.value = text;
    document.body.appendChild(area);
    area.select();
    document.execCommand('copy');
    area.remove();
    return Promise.resolve();
  }
  copyBtn.addEventListener('click', function () {
    copyText(lines.join('\n')).then(function () {
      copyBtn.textContent = '✅ Copié !';
      setTimeout(function () { copyBtn.textContent = '📋 Copier tout'; }, 2000);
    }, function () {});
  });
  document.getElementById('clear').addEventListener('click', function () {
    term.textContent = '';
    lines = [];
    count.textContent = '';
    offset = 0;
    epoch++;
    clearing = true;
    fetch('/debug/clear', { method: 'POST', headers: { 'X-Zetrona-Console': '1' } })
      .catch(function () {})
      .then(function () { clearing = false; });
  });
  poll();
  setInterval(poll, 2000);
})();
)JS";
}

std::string_view debug_console_css() {
  return R"CSS(html, body { margin: 0; height: 100%; }
body { background: #07080a; color: #e2e8f0; font: 12px 'Courier New', monospace; display: flex; flex-direction: column; }
header, footer { background: #0d1117; padding: 8px 12px; display: flex; align-items: center; gap: 10px; }
.title { color: #00e5a0; font-weight: bold; letter-spacing: 1px; }
.badge { background: #00e5a0; color: #07080a; border-radius: 3px; padding: 1px 6px; font-weight: bold; }
.spacer { flex: 1; }
button { background: #161b22; color: #e2e8f0; border: 1px solid #00e5a0; border-radius: 4px; padding: 4px 10px;
  font: inherit; cursor: pointer; }
#term { flex: 1; overflow-y: auto; padding: 8px 12px; }
.line { white-space: pre-wrap; word-break: break-word; }
.error { color: #f87171; }
.warning { color: rgb(251, 191, 36); }
.success { color: #00e5a0; }
.engine { color: #38bdf8; }
.plain { color: #94a3b8; }
.info { color: #94a3b8; }
.status.up { color: #00e5a0; }
.status.down { color: #f87171; }
)CSS";
}

}  // namespace zetrona::app
