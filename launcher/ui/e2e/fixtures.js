// Replies of the launcher's commands, shaped as the shell sends them, for the browser tests and
// the screenshots.

export const SERVER = 'https://updates.norva7316.com/';
export const HOME = '/Users/ines';
export const INSTALL_DIR = `${HOME}/Library/Application Support/NORVA 7316/game`;
export const LOG_PATH = `${HOME}/Library/Application Support/com.norva7316.launcher/launcher.log`;
export const GAME_PATH = `${INSTALL_DIR}/NORVA 7316.app/Contents/MacOS/NORVA 7316`;

export function info(overrides = {}) {
  return {
    version: '0.3.0',
    platform: 'macos',
    baseUrl: SERVER,
    testMode: false,
    settings: { language: null, afterLaunch: 'minimize' },
    installed: null,
    damaged: false,
    legacy: null,
    installDir: INSTALL_DIR,
    logPath: LOG_PATH,
    webview2Missing: false,
    webview2Url: 'https://runtime.example.net/fwlink/p/?LinkId=2124703',
    devKeys: false,
    ...overrides,
  };
}

export function installed(version = '0.9.2') {
  return { version, path: GAME_PATH };
}

function file(name, size) {
  return { url: `${SERVER}launch/files/${name}`, sha256: 'ab'.repeat(32), size };
}

export const NOTES = {
  fr:
    "**Chantiers d'Orbis** : les docks orbitaux rouvrent, avec trois nouveaux modules de coque.\n\n" +
    '- Le saut entre systèmes est 30 % plus rapide.\n' +
    "- Correction d'un blocage au chargement des sauvegardes anciennes.\n\n" +
    'Toutes les notes sur [le journal de bord](https://updates.norva7316.com/notes/0.9.4).',
  en:
    '**Orbis Shipyards**: the orbital docks reopen, with three new hull modules.\n\n' +
    '- Jumps between systems are 30% faster.\n' +
    '- Fixed a hang when loading older saves.\n\n' +
    'Full notes in [the devlog](https://updates.norva7316.com/notes/0.9.4).',
};

export function manifest({ version = '0.9.4', date = '2025-03-14', notes = NOTES, launcher = null, channel = 'alpha' } = {}) {
  return {
    schema: 2,
    game: 'NORVA 7316',
    channel,
    latest: {
      version,
      date,
      notes,
      downloads: { macos: file(`NORVA_7316_${version}_macos-universal.tar.gz`, 2_684_354_560), windows: null },
      integrity: { macos: file(`integrity-${version}-macos.json`, 48_213), windows: null },
    },
    launcher,
  };
}

export const NEWS = [
  {
    id: 'n5',
    date: '2025-03-14',
    tag: 'update',
    title: { fr: 'Alpha 0.9.4 : les chantiers d’Orbis rouvrent', en: 'Alpha 0.9.4: the Orbis shipyards reopen' },
    body: {
      fr:
        'Les docks orbitaux d’Orbis accueillent à nouveau les flottes. **Trois modules de coque** inédits, un saut plus rapide et une longue liste de corrections.\n\nLes détails sont sur [le site](https://updates.norva7316.com/news/alpha-094).',
      en:
        'The orbital docks of Orbis welcome fleets again. **Three new hull modules**, faster jumps and a long list of fixes.\n\nDetails are on [the website](https://updates.norva7316.com/news/alpha-094).',
    },
    image: null,
    link: { fr: 'https://updates.norva7316.com/fr/news/alpha-094', en: 'https://updates.norva7316.com/en/news/alpha-094' },
  },
  {
    id: 'n4',
    date: '2025-03-02',
    tag: 'devlog',
    title: { fr: 'Journal : éclairer la ceinture de Kessa', en: 'Devlog: lighting the Kessa belt' },
    body: {
      fr: 'Comment nous avons refait la lumière des champs d’astéroïdes, de la poussière aux reflets sur les coques.',
      en: 'How we rebuilt the light of the asteroid fields, from the dust to the glints on the hulls.',
    },
    image: null,
    link: null,
  },
  {
    id: 'n3',
    date: '2025-02-20',
    tag: 'event',
    title: { fr: 'Week-end de la Dérive : double ressources', en: 'Drift weekend: double resources' },
    body: {
      fr: 'Du vendredi au dimanche, toutes les récoltes rapportent le double. Bonne chasse, Commandants.',
      en: 'From Friday to Sunday, every harvest yields double. Good hunting, Commanders.',
    },
    image: null,
    link: { fr: '', en: 'https://updates.norva7316.com/en/events/drift' },
  },
  {
    id: 'n2',
    date: '2025-02-01',
    tag: 'alpha',
    title: { fr: 'Ouverture de l’alpha fermée', en: 'The closed alpha opens' },
    body: {
      fr: 'Les premières invitations partent aujourd’hui. Merci à toutes celles et ceux qui se sont inscrits.',
      en: 'The first invitations go out today. Thank you to everyone who signed up.',
    },
    image: null,
    link: null,
  },
];

export function catalogue(overrides = {}) {
  return {
    manifest: manifest(),
    news: NEWS,
    offline: false,
    updatedAt: 1741960800,
    error: null,
    manifestFresh: true,
    ...overrides,
  };
}

// fetch_remote never fails for want of a server: the first failure of its two requests (the
// release manifest's, else the news') comes as the reply's `error`, with what the launcher kept
// from the last good fetch, dated by its cache file, and `manifestFresh` false.
export const UNREACHABLE = { key: 'err.network', detail: `${SERVER}launch/api/manifest.php: Couldn't connect to server` };

// The server unreachable: the manifest and the news kept from the last good fetch.
export function fromCache(overrides = {}) {
  return catalogue({ offline: true, error: UNREACHABLE, manifestFresh: false, ...overrides });
}

// The server unreachable and nothing kept.
export function noCache(overrides = {}) {
  return { manifest: null, news: [], offline: true, updatedAt: null, error: UNREACHABLE, manifestFresh: false, ...overrides };
}

// fetch_remote fails only when the launcher cannot run it at all, as when no thread could be
// started for it.
export const NO_THREAD = { key: 'err.internal', detail: 'task not started: no thread could be started (Resource temporarily unavailable)' };

export function gameState(overrides = {}) {
  return { installed: null, damaged: false, legacy: null, ...overrides };
}

// The scenario of a first start: nothing installed, server reachable.
export function firstStart(overrides = {}) {
  return {
    launcher_info: { reply: info() },
    fetch_remote: { reply: catalogue() },
    detect_installed: { reply: gameState() },
    ...overrides,
  };
}

// Something installed and up to date.
export function installedStart(version = '0.9.4', overrides = {}) {
  return {
    launcher_info: { reply: info({ installed: installed(version) }) },
    fetch_remote: { reply: catalogue() },
    detect_installed: { reply: gameState({ installed: installed(version) }) },
    ...overrides,
  };
}

export function download(received, total, bytesPerSec = 0, etaSecs = null) {
  return { phase: 'download', received, total, bytesPerSec, etaSecs };
}

export function twelveProblems() {
  const kinds = ['modified', 'missing', 'extra'];
  return Array.from({ length: 12 }, (_, i) => ({
    kind: kinds[i % 3],
    path: `NORVA 7316.app/Contents/Resources/data/pack${String(i).padStart(2, '0')}.bin`,
  }));
}
