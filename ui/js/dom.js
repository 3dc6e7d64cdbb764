// Small DOM helpers. Text from the program or from any peer is always set as text, never as markup.
'use strict';

const Dom = (() => {
  // h('div', {class: 'row', title: 'x'}, child, 'text', ...): children are nodes or plain text.
  function h(tag, props, ...children) {
    const el = document.createElement(tag);
    for (const [key, value] of Object.entries(props || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'class') el.className = String(value);
      else if (key === 'dataset') Object.assign(el.dataset, value);
      else if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
      else el.setAttribute(key, String(value));
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      el.appendChild(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return el;
  }

  function clear(el) {
    while (el.firstChild) el.removeChild(el.firstChild);
    return el;
  }

  function setText(el, text) {
    el.textContent = text === undefined || text === null ? '' : String(text);
    return el;
  }

  return { h, clear, setText };
})();
