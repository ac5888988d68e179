// The page's current language and the text look-ups.
//
// The language is "fr" from load until the launcher's information names one; it is the only page
// state that lives outside the components, because every formatter and every text reads
// it. Changing it mirrors the value into the document's language attribute; the root component
// re-renders so that every text is looked up anew.

import { TEXTS } from './texts.js';

let current = 'fr';

export function language() {
  return current;
}

// Makes `lang` ("fr" or "en"; anything else counts as "fr") the language of every later look-up.
export function setLanguage(lang) {
  current = lang === 'en' ? 'en' : 'fr';
  if (typeof document !== 'undefined' && document.documentElement) {
    document.documentElement.lang = current;
  }
  return current;
}

// The text of `key` in the current language, else in French, else the key itself, cut at its
// placeholders: the texts of the table at even places, the text form of each filled-in value at odd
// ones. Every "{name}" is replaced in one pass: a value is never read as a placeholder itself (a
// path may well contain braces); a "{name}" with no value stays part of the page's text.
export function translateParts(key, params) {
  const k = String(key);
  let text = TEXTS[current]?.[k];
  if (typeof text !== 'string') text = TEXTS.fr[k];
  if (typeof text !== 'string') text = k;
  if (!params) return [text];
  const parts = [''];
  let from = 0;
  for (const m of text.matchAll(/\{([^{}]+)\}/g)) {
    if (!Object.hasOwn(params, m[1])) continue;
    parts[parts.length - 1] += text.slice(from, m.index);
    parts.push(String(params[m[1]]), '');
    from = m.index + m[0].length;
  }
  parts[parts.length - 1] += text.slice(from);
  return parts;
}

// The text of `key`, its placeholders filled in (see translateParts).
export function translate(key, params) {
  return translateParts(key, params).join('');
}

function textOrEmpty(v) {
  return typeof v === 'string' ? v : '';
}

// The text of a {fr, en} pair for the current language, falling back to the other language when
// empty; the empty text for a missing pair or two empty texts.
export function localized(pair) {
  if (pair === null || typeof pair !== 'object') return '';
  const fr = textOrEmpty(pair.fr);
  const en = textOrEmpty(pair.en);
  if (current === 'en') return en !== '' ? en : fr;
  return fr !== '' ? fr : en;
}

// The language to use when the settings name none: the first preferred language of the browser
// that is French or English decides; none of them gives English.
export function detectLanguage(nav = globalThis.navigator) {
  let tags = [];
  if (nav) {
    if (Array.isArray(nav.languages) && nav.languages.length > 0) tags = nav.languages;
    else if (nav.language) tags = [nav.language];
  }
  for (const tag of tags) {
    const t = String(tag).toLowerCase();
    if (t.startsWith('fr')) return 'fr';
    if (t.startsWith('en')) return 'en';
  }
  return 'en';
}

// The language that saved settings ask for: their own, or the browser's when they name none.
export function languageOf(settings) {
  const l = settings?.language;
  return l === 'fr' || l === 'en' ? l : detectLanguage();
}
