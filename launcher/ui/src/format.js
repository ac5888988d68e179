// Sizes, rates, durations, dates and times in the page's language. French uses the "fr-FR"
// conventions, English "en-GB". Every function takes whatever the native side sent and never
// throws: a value that is not a number counts as 0.

import { language, translate } from './i18n.js';

function locale() {
  return language() === 'en' ? 'en-GB' : 'fr-FR';
}

function num(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

function fixed(value, decimals) {
  return new Intl.NumberFormat(locale(), {
    minimumFractionDigits: decimals,
    maximumFractionDigits: decimals,
  }).format(value);
}

const KIB = 1024;
const MIB = KIB * KIB;
const GIB = MIB * KIB;

// "1.50 GB", "1.5 MB", "2 KB", "1,023 B" (English); "1,5 Mo" (French).
export function formatSize(bytes) {
  const b = num(bytes);
  if (b >= GIB) return `${fixed(b / GIB, 2)} ${translate('unit.GB')}`;
  if (b >= MIB) return `${fixed(b / MIB, 1)} ${translate('unit.MB')}`;
  if (b >= KIB) return `${fixed(b / KIB, 0)} ${translate('unit.KB')}`;
  return `${fixed(b, 0)} ${translate('unit.B')}`;
}

export function formatSpeed(bytesPerSec) {
  return formatSize(bytesPerSec) + translate('unit.per_sec');
}

// Whole seconds below a minute, minutes and seconds below an hour, then hours and minutes.
export function formatDuration(seconds) {
  const n = Math.max(0, Math.round(num(seconds)));
  if (n < 60) return `${n} s`;
  const m = Math.floor(n / 60);
  if (m < 60) return `${m} min ${String(n % 60).padStart(2, '0')} s`;
  return `${Math.floor(m / 60)} h ${String(m % 60).padStart(2, '0')} min`;
}

// A text that starts with a calendar date (year-month-day) shows that date, in UTC, with the
// month's name (abbreviated when `short`); any other text is shown as it is.
export function formatDate(text, short = false) {
  const s = typeof text === 'string' ? text : text == null ? '' : String(text);
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(s);
  if (!m) return s;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  // A date that does not exist (month 13, 31 April) is not silently moved to another day.
  if (date.getUTCFullYear() !== y || date.getUTCMonth() !== mo - 1 || date.getUTCDate() !== d) {
    return s;
  }
  return new Intl.DateTimeFormat(locale(), {
    day: 'numeric',
    month: short ? 'short' : 'long',
    year: 'numeric',
    timeZone: 'UTC',
  }).format(date);
}

// A moment given in Unix seconds, in the computer's time zone: day, month and time, no year.
export function formatDateTime(unixSeconds) {
  const date = new Date(num(unixSeconds) * 1000);
  if (Number.isNaN(date.getTime())) return '';
  return new Intl.DateTimeFormat(locale(), {
    day: 'numeric',
    month: 'long',
    hour: '2-digit',
    minute: '2-digit',
  }).format(date);
}

// A whole percentage in the page's number format: "42 %".
export function formatPercent(value) {
  return `${fixed(value, 0)} %`;
}
