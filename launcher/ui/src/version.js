// Version order as the page uses it to decide whether an update is on offer. Lenient on purpose:
// the texts come from the release manifest and the installed game and are shown, never trusted.

function parts(text) {
  let s = String(text ?? '').trim();
  if (s[0] === 'v' || s[0] === 'V') s = s.slice(1);
  const cut = s.search(/[-+]/);
  const core = cut < 0 ? s : s.slice(0, cut);
  let suffix = '';
  if (cut >= 0) {
    const rest = s.slice(cut + 1);
    const end = rest.search(/[-+]/);
    suffix = end < 0 ? rest : rest.slice(0, end);
  }
  const fields = core.split('.');
  const numbers = [0, 1, 2].map((i) => {
    const m = /^\d+/.exec(fields[i] ?? '');
    return m ? Number(m[0]) : 0;
  });
  const pre = s.includes('-') ? suffix : '';
  return { numbers, pre };
}

// Negative when a is older than b, 0 when they are the same release, positive when a is newer.
// "v1.2" equals "1.2.0"; "1.2.0-beta" is below "1.2.0"; two pre-releases compare as plain texts.
export function compareVersions(a, b) {
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < 3; i++) {
    if (x.numbers[i] !== y.numbers[i]) return x.numbers[i] - y.numbers[i];
  }
  if (x.pre === y.pre) return 0;
  if (x.pre === '') return 1;
  if (y.pre === '') return -1;
  return x.pre < y.pre ? -1 : 1;
}
