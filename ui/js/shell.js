// The window shell: the header, the navigation between the panels and the bridge check. Each
// panel's own script registers itself with Shell.registerPanel(id, { mount(el), show(el) }).
'use strict';

const Shell = (() => {
  const panels = new Map();
  let current = null;

  function registerPanel(id, module) {
    panels.set(id, { module, mounted: false });
    if (current === id) show(id);
  }

  function show(id) {
    const section = document.getElementById('panel-' + id);
    if (!section) return;
    current = id;
    for (const el of document.querySelectorAll('.panel')) el.classList.toggle('active', el === section);
    for (const b of document.querySelectorAll('#nav button')) b.classList.toggle('active', b.dataset.panel === id);
    const entry = panels.get(id);
    if (!entry) {
      Dom.clear(section).appendChild(Dom.h('div', { class: 'panel-head' }, Dom.h('h1', {}, section.dataset.title)));
      section.appendChild(Dom.h('p', { class: 'muted' }, 'Ce panneau n’est pas disponible dans cette version.'));
      return;
    }
    try {
      if (!entry.mounted) {
        Dom.clear(section);
        entry.module.mount(section);
        entry.mounted = true;
      }
      if (entry.module.show) entry.module.show(section);
    } catch (e) {
      Bridge.log('error', 'panneau ' + id + ' : ' + (e && e.stack ? e.stack : e));
    }
  }

  // The saved theme: "light" draws the light palette, anything else the dark one.
  function applyTheme(theme) {
    document.documentElement.dataset.theme = theme === 'light' ? 'light' : 'dark';
  }

  function setBridgeState(ok, text) {
    document.getElementById('bridge-dot').classList.toggle('ok', ok);
    document.getElementById('bridge-dot').classList.toggle('bad', !ok);
    Dom.setText(document.getElementById('bridge-state'), text);
  }

  async function start() {
    for (const b of document.querySelectorAll('#nav button')) b.addEventListener('click', () => show(b.dataset.panel));
    show('scanner');
    if (!Bridge.available()) {
      setBridgeState(false, 'Programme injoignable');
      return;
    }
    try {
      const info = await Bridge.call('get_app_info');
      Dom.setText(document.getElementById('app-title'), info.title);
      document.title = info.title;
    } catch (e) {
      Bridge.log('error', 'get_app_info : ' + e.message);
    }
    try {
      const cfg = await Bridge.call('get_config');
      if (cfg && typeof cfg === 'object') applyTheme(cfg.theme);
    } catch (e) {
      Bridge.log('error', 'get_config : ' + e.message);
    }
    // The round trip through a worker and a page push shows the whole bridge is alive.
    const token = String(Date.now());
    Bridge.on('_onPingResult', (rec) => {
      if (rec && rec.ok && rec.echo === token) setBridgeState(true, 'Connecté au programme');
      else setBridgeState(false, (rec && rec.message) || 'Réponse inattendue du programme');
    });
    try {
      await Bridge.call('ping_async', token);
    } catch (e) {
      setBridgeState(false, 'Programme injoignable');
    }
  }

  document.addEventListener('DOMContentLoaded', start);
  return { registerPanel, show, applyTheme };
})();
