// Paramètres: language, theme and default mode, the Claude key and model, Telegram alerts, the
// trader profiles of the three markets (Profil Trader), the page's own watchlist, the AI budget
// and the phone's address. Secret fields are never filled from the program: an empty field keeps
// the stored secret, and the field only says whether one is stored.
'use strict';

const SettingsPanel = (() => {
  const h = Dom.h;
  const PROFILE_FIELDS = [
    ['capital', 'Capital (USD)', 'number'],
    ['risk', 'Risque par trade (%)', 'number'],
    ['max_risk_usd', 'Risque max par trade (USD, 0 = capital)', 'number'],
    ['rr', 'Ratio gain/risque', 'number'],
    ['stop_pct', 'Stop par défaut (%)', 'number'],
    ['daily_max_loss', 'Perte max du jour (USD)', 'number'],
    ['max_trades', 'Trades max par jour', 'number'],
    ['max_price', 'Prix max (ou any)', 'text'],
    ['style', 'Style', 'text'],
    ['notes', 'Notes', 'text'],
  ];
  const MODES = [['intraday', 'Actions'], ['crypto', 'Crypto'], ['forex', 'Forex']];
  let cfg = null;
  let profileMode = 'intraday';
  const profiles = {}; // mode -> the object as loaded, edits merged in on save
  let watch = [];
  let root = null;
  const el = {};

  function field(id, label, input) {
    if (!input.id) input.id = id;
    return h('label', { class: 'field', for: input.id }, h('span', {}, label), input);
  }
  function input(type, props) {
    return h('input', Object.assign({ type }, props || {}));
  }
  function section(title, ...children) {
    return h('section', { class: 'card', dataset: { card: title } }, h('h2', {}, title), ...children);
  }
  function out(name) {
    el[name] = h('div', { class: 'result', id: 'set-' + name + '-out', role: 'status' });
    return el[name];
  }
  function secretInput(id, stored) {
    const i = input('password', { autocomplete: 'off', id });
    i.placeholder = stored ? '•••••• enregistrée (laisser vide pour la garder)' : 'non renseignée';
    return i;
  }

  function profileOf(mode) {
    const own = cfg && cfg['trader_profile_' + mode];
    if (own && Object.keys(own).length) return own;
    return mode === 'intraday' && cfg && cfg.trader_profile ? cfg.trader_profile : {};
  }

  function fillProfile() {
    const p = profiles[profileMode] || {};
    for (const [key] of PROFILE_FIELDS) {
      const v = p[key];
      el['pf_' + key].value = v === undefined || v === null ? '' : String(v);
    }
    for (const b of el.profileTabs.querySelectorAll('button')) b.classList.toggle('active', b.dataset.mode === profileMode);
  }

  // The loaded object with the form's fields over it: keys the form does not show stay as loaded.
  function profileFromForm() {
    const p = Object.assign({}, profiles[profileMode] || {});
    for (const [key, , type] of PROFILE_FIELDS) {
      const raw = el['pf_' + key].value.trim();
      if (raw === '') {
        delete p[key];
        continue;
      }
      if (type === 'number') {
        const n = Number(raw.replace(',', '.'));
        p[key] = Number.isFinite(n) ? n : raw;
      } else if (key === 'max_price' && raw.toLowerCase() !== 'any' && Number.isFinite(Number(raw))) {
        p[key] = Number(raw);
      } else {
        p[key] = raw;
      }
    }
    return p;
  }

  function renderWatch() {
    Dom.clear(el.watchList);
    for (const t of watch) {
      el.watchList.appendChild(h('li', { title: String(t) }, h('span', {}, String(t)), h('button', {
        type: 'button', class: 'small', title: 'Retirer',
        onclick: () => { watch = watch.filter((x) => x !== t); saveWatch(); },
      }, '×')));
    }
  }

  async function saveWatch() {
    renderWatch();
    await Busy.call('watch', null, el.watch, 'save_watchlist', JSON.stringify(watch));
  }

  function fill(c) {
    cfg = c || {};
    el.lang.value = cfg.lang || 'fr';
    el.theme.value = cfg.theme === 'light' ? 'light' : 'dark';
    Shell.applyTheme(el.theme.value);
    el.mode.value = cfg.default_mode || 'intraday';
    Dom.clear(el.model);
    for (const m of cfg.available_models || []) {
      el.model.appendChild(h('option', { value: m.value }, m.label + (m.recommended ? ' ★' : '')));
    }
    el.model.value = cfg.claude_model || '';
    el.apiKey.value = '';
    el.apiKey.placeholder = cfg.anthropic_api_key_set ? '•••••• enregistrée (laisser vide pour la garder)' : 'non renseignée';
    el.tgToken.value = '';
    el.tgToken.placeholder = cfg.telegram_bot_token_set ? '•••••• enregistré (laisser vide pour le garder)' : 'non renseigné';
    el.tgChat.value = cfg.telegram_chat_id || '';
    for (const [mode] of MODES) profiles[mode] = Object.assign({}, profileOf(mode));
    fillProfile();
    watch = Array.isArray(cfg.watchlist) ? cfg.watchlist.slice() : [];
    renderWatch();
    for (const k of ['budget', 'cost_scan', 'cost_chart', 'cost_jv', 'cost_alpha']) el['b_' + k].value = String(cfg[k] ?? 0);
    el.autoReload.checked = !!cfg.auto_reload;
    Dom.setText(el.phone, (cfg.local_ip || '?') + ':' + (cfg.mobile_api_port ?? 8748));
    Dom.setText(el.phoneKey, cfg.mobile_api_key_set ? 'Clé enregistrée (masquée)' : 'Aucune clé : l’accès du téléphone est fermé');
  }

  async function load() {
    try {
      fill(await Bridge.call('get_config'));
      const st = await Bridge.call('get_anthropic_status');
      Busy.say(el.key, st && st.ok ? 'Clé Claude valide (' + st.key_len + ' caractères)' : 'Clé Claude manquante ou trop courte',
        st && st.ok ? 'ok' : 'error');
    } catch (e) {
      Busy.say(el.general, 'Erreur : ' + e.message, 'error');
    }
  }

  function mount(section_) {
    root = section_;
    el.lang = h('select', {}, h('option', { value: 'fr' }, 'Français'), h('option', { value: 'en' }, 'English'));
    el.theme = h('select', {}, h('option', { value: 'dark' }, 'Sombre'), h('option', { value: 'light' }, 'Clair'));
    el.mode = h('select', {}, ...MODES.map(([v, l]) => h('option', { value: v }, l)));
    el.lang.addEventListener('change', () => Busy.call('lang', null, el.general, 'save_lang', el.lang.value));
    el.theme.addEventListener('change', async () => {
      const theme = el.theme.value;
      const r = await Busy.call('theme', null, el.general, 'save_theme', theme);
      if (r && !Busy.failed(r)) Shell.applyTheme(theme);
    });
    el.mode.addEventListener('change', () => Busy.call('mode', null, el.general, 'save_default_mode', el.mode.value));

    el.apiKey = secretInput('set-api-key', false);
    const saveKey = h('button', { type: 'button', id: 'set-api-key-save' }, 'Enregistrer la clé');
    saveKey.addEventListener('click', async () => {
      const v = el.apiKey.value.trim();
      if (!v) return Busy.say(el.key, 'Aucune clé saisie : la clé enregistrée est gardée', null);
      const r = await Busy.call('key', saveKey, el.key, 'save_api_key', v);
      el.apiKey.value = '';
      if (r && r.ok) load();
    });
    el.model = h('select', { id: 'set-model' });
    el.model.addEventListener('change', () => Busy.call('model', null, el.modelOut, 'save_claude_model', el.model.value));

    el.tgToken = secretInput('set-tg-token', false);
    el.tgChat = input('text', { id: 'set-tg-chat' });
    const tgSave = h('button', { type: 'button', id: 'set-tg-save' }, 'Enregistrer');
    tgSave.addEventListener('click', async () => {
      await Busy.call('tg', tgSave, el.tg, 'save_telegram', el.tgToken.value.trim(), el.tgChat.value.trim());
      el.tgToken.value = '';
    });
    const tgTest = h('button', { type: 'button', id: 'set-tg-test' }, 'Envoyer un test');
    tgTest.addEventListener('click', () => Busy.call('tgtest', tgTest, el.tg, 'test_telegram'));

    el.profileTabs = h('div', { class: 'tabs' }, ...MODES.map(([m, l]) => h('button', {
      type: 'button', dataset: { mode: m },
      onclick: () => { profiles[profileMode] = profileFromForm(); profileMode = m; fillProfile(); },
    }, l)));
    const pfFields = PROFILE_FIELDS.map(([key, label]) => {
      el['pf_' + key] = input('text', { name: key });
      return field('set-pf-' + key, label, el['pf_' + key]);
    });
    const pfSave = h('button', { type: 'button', id: 'set-profile-save' }, 'Enregistrer le profil');
    pfSave.addEventListener('click', async () => {
      const p = profileFromForm();
      const r = await Busy.call('profile', pfSave, el.profile, 'save_trader_profile', JSON.stringify(p), profileMode);
      if (r && r.ok) profiles[profileMode] = p;
    });

    el.watchInput = input('text', { id: 'set-watch-input', placeholder: 'Ticker' });
    el.watchList = h('ul', { class: 'chips', id: 'set-watch-list' });
    const watchAdd = h('button', { type: 'button', id: 'set-watch-add' }, 'Ajouter');
    watchAdd.addEventListener('click', () => {
      const t = el.watchInput.value.trim().toUpperCase();
      if (!t || watch.includes(t)) return;
      watch.push(t);
      el.watchInput.value = '';
      saveWatch();
    });

    const budgetFields = [['budget', 'Budget (USD)'], ['cost_scan', 'Coût scans'], ['cost_chart', 'Coût graphiques'],
      ['cost_jv', 'Coût Jorvane'], ['cost_alpha', 'Coût alpha']].map(([k, l]) => {
      el['b_' + k] = input('text', { inputmode: 'decimal' });
      return field('set-b-' + k, l, el['b_' + k]);
    });
    el.autoReload = input('checkbox', {});
    const budgetSave = h('button', { type: 'button', id: 'set-budget-save' }, 'Enregistrer le budget');
    budgetSave.addEventListener('click', () => {
      const state = { auto_reload: el.autoReload.checked };
      for (const k of ['budget', 'cost_scan', 'cost_chart', 'cost_jv', 'cost_alpha']) {
        const raw = el['b_' + k].value.trim().replace(',', '.');
        state[k] = raw === '' ? 0 : (Number.isFinite(Number(raw)) ? Number(raw) : raw);
      }
      Busy.call('budget', budgetSave, el.budget, 'save_budget_state', JSON.stringify(state));
    });

    el.phone = h('code', { id: 'set-phone-address' });
    el.phoneKey = h('span', { id: 'set-phone-key' });
    const reveal = h('button', { type: 'button', id: 'set-phone-reveal' }, 'Afficher la clé');
    reveal.addEventListener('click', async () => {
      try {
        const r = await Bridge.call('get_mobile_api_key');
        Dom.setText(el.phoneKey, r && r.mobile_api_key ? r.mobile_api_key : 'Aucune clé enregistrée');
      } catch (e) {
        Dom.setText(el.phoneKey, 'Erreur : ' + e.message);
      }
    });

    root.append(
      h('div', { class: 'panel-head' }, h('h1', {}, 'Paramètres')),
      section('Général', field('set-lang', 'Langue', el.lang),
        h('p', { class: 'muted', id: 'set-lang-note' }, 'La fenêtre elle-même reste en français. La langue choisie vaut pour ce que ' +
          'le programme rédige pour toi : les consignes données au modèle et les textes des scans.'),
        field('set-theme', 'Thème', el.theme),
        field('set-mode', 'Mode par défaut', el.mode), out('general')),
      section('Clé API Claude', field('set-api-key-f', 'Clé Anthropic', el.apiKey), saveKey, out('key'),
        field('set-model-f', 'Modèle Claude', el.model), out('modelOut')),
      section('Telegram', field('set-tg-token-f', 'Jeton du bot', el.tgToken), field('set-tg-chat-f', 'Chat id', el.tgChat),
        h('div', { class: 'row' }, tgSave, tgTest), out('tg')),
      section('Profil Trader', el.profileTabs, h('div', { class: 'grid' }, ...pfFields), pfSave, out('profile')),
      section('Watchlist', h('div', { class: 'row' }, el.watchInput, watchAdd), el.watchList, out('watch')),
      section('Budget IA', h('div', { class: 'grid' }, ...budgetFields),
        h('label', { class: 'field inline' }, el.autoReload, h('span', {}, 'Recharge automatique')), budgetSave, out('budget')),
      section('Téléphone', h('p', {}, 'Adresse à saisir sur le téléphone : ', el.phone), h('p', {}, el.phoneKey), reveal),
    );
    load();
  }

  Shell.registerPanel('settings', { mount, show: () => { if (cfg) load(); } });
  return { reload: load };
})();
