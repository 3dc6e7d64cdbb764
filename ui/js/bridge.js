// The page side of the bridge. The program injects `window.ScannerAPI` into its own pages; each
// method answers a Promise of JSON text. Asynchronous methods answer {"__async": true} at once and
// later call a global page callback with the result as JSON text.
'use strict';

const Bridge = (() => {
  const api = () => window.ScannerAPI;

  function available() {
    return !!api();
  }

  // Calls `method` and answers its parsed JSON answer (null for an empty answer).
  async function call(method, ...args) {
    if (!api()) throw new Error('Pont indisponible');
    const text = await api()[method](...args);
    if (text === undefined || text === null || text === '') return null;
    return JSON.parse(text);
  }

  // Installs the page callback `name`: its JSON text argument is parsed before `handler` sees it.
  function on(name, handler) {
    window[name] = (text) => {
      let record;
      try {
        record = typeof text === 'string' ? JSON.parse(text) : text;
      } catch (e) {
        log('error', name + ' : réponse illisible (' + e.message + ')');
        return;
      }
      try {
        handler(record);
      } catch (e) {
        log('error', name + ' : ' + (e && e.stack ? e.stack : e));
      }
    };
  }

  // A line into the program's debug log.
  function log(level, text) {
    try {
      if (api()) api().log_from_page(level, String(text)).catch(() => {});
    } catch (_) {
      // the log must never break the page
    }
  }

  window.addEventListener('error', (ev) => {
    log('error', (ev.message || 'erreur') + ' @ ' + (ev.filename || '') + ':' + (ev.lineno || 0));
  });
  window.addEventListener('unhandledrejection', (ev) => {
    const r = ev.reason;
    log('error', 'promesse rejetée : ' + (r && r.message ? r.message : String(r)));
  });

  return { available, call, on, log };
})();
