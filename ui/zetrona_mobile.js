// The phone's page: follows JORVANE through the program's HTTP API and sends the trader's taps.
// Every text that comes from the engine or a peer is shown as text, never as markup.
'use strict';
(function () {
  var KEY_STORE = 'zetrona_api_key';
  var POLL_MS = 5000;
  var $ = function (id) { return document.getElementById(id); };
  var last = null;  // the last status answer

  function key() { try { return localStorage.getItem(KEY_STORE) || ''; } catch (e) { return ''; } }
  function setKey(k) { try { localStorage.setItem(KEY_STORE, k); } catch (e) { /* private mode */ } }
  function dropKey() { try { localStorage.removeItem(KEY_STORE); } catch (e) { /* private mode */ } }

  function askKey(refused) {
    var d = $('key-dialog');
    $('key-error').hidden = !refused;
    $('key-input').value = '';
    if (!d.open) d.showModal();
    $('key-input').focus();
  }

  // One call to the API with the key; a 401 forgets the key and asks for it again.
  function api(method, path, body) {
    var opts = { method: method, headers: { 'X-API-Key': key() }, cache: 'no-store' };
    if (body !== undefined) {
      opts.headers['Content-Type'] = 'application/json';
      opts.body = JSON.stringify(body);
    }
    return fetch(path, opts).then(function (r) {
      if (r.status === 401) {
        dropKey();
        askKey(true);
        throw new Error('Non autorisé');
      }
      return r.json().then(function (data) {
        if (!r.ok) throw new Error((data && data.detail) || ('HTTP ' + r.status));
        return data;
      });
    });
  }

  function text(id, value) { $(id).textContent = value === null || value === undefined || value === '' ? '—' : String(value); }
  function money(v) {
    if (typeof v !== 'number') return '—';
    return (v >= 0 ? '+' : '') + v.toFixed(2) + ' $';
  }
  function signClass(el, v) {
    el.classList.toggle('pos', typeof v === 'number' && v > 0);
    el.classList.toggle('neg', typeof v === 'number' && v < 0);
  }
  function notice(msg, ok) {
    var n = $('notice');
    n.textContent = String(msg);
    n.className = 'notice ' + (ok ? 'good' : 'bad');
    n.hidden = false;
  }

  function render(st) {
    last = st;
    if (!st || st.ok === false) {
      text('state', 'N/A');
      notice((st && st.error) || 'JORVANE indisponible', false);
      return;
    }
    text('state', st.state);
    $('state').className = 'badge ' + (st.active ? 'on' : 'off');
    text('clock', st.time_et);
    text('st-mode', st.mode);
    text('st-market', st.market_mode);
    var b = st.broker || {};
    text('st-broker', (b.name || 'N/A') + (b.connected ? ' · connecté' : ' · déconnecté'));
    text('st-tier', b.tier);
    var cf = $('st-close-failed');
    if (st.close_failed) {
      cf.hidden = false;
      cf.textContent = '🚨 Fermeture non confirmée : ' + String(st.close_failed.ticker || '?') + ' — ' +
        String(st.close_failed.reason || '') + ' (' + String(st.close_failed.remaining) + ' restants)';
    } else {
      cf.hidden = true;
    }

    var openPnl = st.position ? st.daily_pnl : null;
    $('pnl-open').textContent = money(openPnl);
    signClass($('pnl-open'), openPnl);
    $('pnl-realized').textContent = money(st.session_realized);
    signClass($('pnl-realized'), st.session_realized);
    text('pnl-trades', st.trades_today);

    var p = st.position;
    $('pos-empty').hidden = !!p;
    $('pos-body').hidden = !p;
    $('btn-flash').disabled = !p;
    if (p) {
      text('pos-ticker', p.ticker);
      text('pos-direction', p.direction);
      text('pos-qty', p.qty);
      text('pos-entry', p.entry);
      text('pos-stop', p.stop);
      text('pos-target', p.target);
      $('pos-pnl').textContent = money(p.pnl);
      signClass($('pos-pnl'), p.pnl);
    }

    var c = st.candidate;
    $('cand-empty').hidden = !!c;
    $('cand-body').hidden = !c;
    $('btn-approve').disabled = !(c && st.state === 'FOCUS');
    $('btn-reject').disabled = !c;
    if (c) {
      text('cand-ticker', c.ticker);
      text('cand-class', c.verdict_class);
      $('cand-score').textContent = c.score === null || c.score === undefined ? '' : 'score ' + String(c.score);
      $('cand-pending').hidden = !c.pending_approval;
      $('cand-entry').textContent = 'E ' + (c.entry === null || c.entry === undefined ? '—' : String(c.entry));
      $('cand-stop').textContent = 'S ' + (c.stop === null || c.stop === undefined ? '—' : String(c.stop));
      $('cand-target').textContent = 'T ' + (c.target === null || c.target === undefined ? '—' : String(c.target));
      $('cand-rationale').textContent = String(c.rationale || '');
      $('cand-approval').textContent = String(c.approval_rationale || '');
    }
    renderEvents($('events'), st.log || []);
  }

  function renderEvents(list, events) {
    list.textContent = '';
    events.slice().reverse().forEach(function (e) {
      var li = document.createElement('li');
      li.className = 'lvl-' + String(e.level || 'INFO').toLowerCase().replace(/[^a-z]/g, '');
      var head = document.createElement('span');
      head.className = 'ev-head';
      head.textContent = String(e.ts || '') + ' ' + String(e.event || '');
      var detail = document.createElement('span');
      detail.className = 'ev-detail';
      detail.textContent = String(e.detail || '');
      li.appendChild(head);
      li.appendChild(detail);
      list.appendChild(li);
    });
  }

  function poll() {
    if (!key()) { askKey(false); return; }
    api('GET', '/status').then(render).catch(function (e) {
      if (e.message !== 'Non autorisé') notice('Connexion perdue : ' + e.message, false);
    });
  }

  function command(cmd) {
    return api('POST', '/command', { cmd: cmd }).then(function (r) {
      notice(r.msg || (r.ok ? 'OK' : 'Refusé'), !!r.ok);
      poll();
    }).catch(function (e) { if (e.message !== 'Non autorisé') notice(e.message, false); });
  }
  function confirmed(question, cmd) {
    return function () { if (window.confirm(question)) command(cmd); };
  }

  function showRows(rows, columns) {
    var box = $('more');
    box.textContent = '';
    if (!rows.length) {
      var p = document.createElement('p');
      p.className = 'muted';
      p.textContent = 'Rien pour le moment';
      box.appendChild(p);
      return;
    }
    var table = document.createElement('table');
    rows.forEach(function (r) {
      var tr = document.createElement('tr');
      columns.forEach(function (col) {
        var td = document.createElement('td');
        var v = col(r);
        td.textContent = v === null || v === undefined ? '—' : String(v);
        tr.appendChild(td);
      });
      table.appendChild(tr);
    });
    box.appendChild(table);
  }
  function showFailure(msg) {
    var box = $('more');
    box.textContent = '';
    var p = document.createElement('p');
    p.className = 'alert';
    p.textContent = String(msg);
    box.appendChild(p);
  }

  function gainers() {
    api('GET', '/gainers').then(function (r) {
      if (!r.ok) return showFailure(r.error);
      showRows(r.gainers, [
        function (g) { return g.ticker; },
        function (g) { return typeof g.price === 'number' ? '$' + g.price.toFixed(g.price < 1 ? 4 : 2) : g.price; },
        function (g) { return typeof g.change_pct === 'number' ? (g.change_pct >= 0 ? '+' : '') + g.change_pct.toFixed(1) + ' %' : null; },
        function (g) { return typeof g.relvol === 'number' ? 'x' + g.relvol.toFixed(1) : null; }
      ]);
    }).catch(function (e) { showFailure(e.message); });
  }
  function watchlist() {
    api('GET', '/watchlist').then(function (r) {
      if (!r.ok) return showFailure(r.error);
      showRows(r.watchlist, [
        function (w) { return String(w.icon || '') + ' ' + String(w.ticker || ''); },
        function (w) { return 'score ' + String(w.score); },
        function (w) { return w.source; }
      ]);
    }).catch(function (e) { showFailure(e.message); });
  }
  function fullLog() {
    api('GET', '/log').then(function (r) {
      var box = $('more');
      box.textContent = '';
      var ol = document.createElement('ol');
      ol.className = 'events';
      renderEvents(ol, r.log || []);
      box.appendChild(ol);
    }).catch(function (e) { showFailure(e.message); });
  }
  function reportBug() {
    var description = $('bug-text').value;
    api('POST', '/report_bug', { description: description, version: 'mobile', broker_mode: (last && last.market_mode) || 'unknown' })
      .then(function (r) {
        notice(r.ok ? 'Rapport envoyé' : 'Échec : ' + String(r.error || ''), !!r.ok);
        if (r.ok) $('bug-text').value = '';
      })
      .catch(function (e) { if (e.message !== 'Non autorisé') notice(e.message, false); });
  }

  $('key-form').addEventListener('submit', function (ev) {
    ev.preventDefault();
    var k = $('key-input').value.trim();
    if (!k) return;
    setKey(k);
    $('key-dialog').close();
    poll();
  });
  $('btn-approve').addEventListener('click', function () { command('approve'); });
  $('btn-reject').addEventListener('click', function () { command('reject'); });
  $('btn-flash').addEventListener('click', function () {
    var t = last && last.position ? String(last.position.ticker) : '';
    if (window.confirm('Fermer tout de suite la position ' + t + ' au marché ?')) command('flash_close');
  });
  $('btn-start').addEventListener('click', confirmed('Démarrer JORVANE en mode AUTO ?', 'start'));
  $('btn-stop').addEventListener('click', confirmed('Arrêter JORVANE ? Une position ouverte sera fermée.', 'stop'));
  $('btn-gainers').addEventListener('click', gainers);
  $('btn-watchlist').addEventListener('click', watchlist);
  $('btn-log').addEventListener('click', fullLog);
  $('btn-bug').addEventListener('click', reportBug);

  poll();
  setInterval(poll, POLL_MS);
})();
