import { describe, expect, test } from 'vitest';
import { IDLE, actionZone, derive, progressModel, statusChip } from './status.js';

const file = { url: 'https://updates.norva7316.com/f', sha256: 'a'.repeat(64), size: 1 };

function info(over = {}) {
  return { version: '0.3.0', platform: 'macos', installed: null, damaged: false, legacy: null, ...over };
}

function catalogue(latest, over = {}) {
  const manifest =
    latest === null
      ? null
      : { schema: 2, channel: 'alpha', latest: { version: latest, date: '', downloads: { macos: file, windows: null } }, launcher: null };
  return { manifest, news: [], offline: false, updatedAt: null, error: null, ...over };
}

const at = (version) => ({ version, path: '/g/NORVA 7316' });

describe('derive', () => {
  test.each([
    // installed, latest, update available
    ['1.2.0', '1.10.0', true],
    ['1.2.0-beta', '1.2.0', true],
    ['v1.2.0', '1.2.0', false],
    ['1.3.0', '1.2.0', false],
  ])('installed %j, latest %j: update available %j', (inst, latest, expected) => {
    expect(derive(info({ installed: at(inst) }), catalogue(latest)).updateAvailable).toBe(expected);
  });

  test('damaged counts only when nothing is installed', () => {
    expect(derive(info({ damaged: true }), null).damaged).toBe(true);
    expect(derive(info({ damaged: true, installed: at('1.0.0') }), null).damaged).toBe(false);
  });

  test('the download is the entry of the launcher platform', () => {
    expect(derive(info(), catalogue('1.0.0')).download).toEqual(file);
    expect(derive(info({ platform: 'windows' }), catalogue('1.0.0')).download).toBeNull();
    expect(derive(info({ platform: 'linux' }), catalogue('1.0.0')).download).toBeNull();
  });

  test.each([
    ['0.4.0', '0.3.0', true],
    ['0.3.0', '0.3.0', false],
    ['0.2.9', '0.3.0', false],
  ])('launcher %j offered to %j: %j', (offered, running, expected) => {
    const cat = catalogue('1.0.0');
    cat.manifest.launcher = { version: offered, downloads: { macos: null, windows: null } };
    expect(!!derive(info({ version: running }), cat).launcherUpdate).toBe(expected);
  });

  test.each([
    ['no replies', null, null],
    ['empty objects', {}, {}],
    ['nulls everywhere', { platform: null, installed: null, settings: null }, { manifest: null, news: null }],
    ['wrong types', { installed: 'yes', damaged: 'true', platform: 7 }, { manifest: [], offline: 'yes' }],
    ['latest without version', info(), { manifest: { latest: { date: '2025' } } }],
    ['downloads not an object', info(), { manifest: { latest: { version: '1.0.0', downloads: 'x' } } }],
  ])('%s never throws', (_, i, c) => {
    const d = derive(i, c);
    expect(d.updateAvailable).toBe(false);
    expect(d.download).toBeNull();
  });
});

describe('statusChip', () => {
  const chip = (i, c) => statusChip(!!i, !!c, derive(i, c));
  test.each([
    ['no information', null, catalogue('1.0.0'), null],
    ['unsupported platform, no catalogue', info({ platform: 'linux' }), null, ['status.unsupported', 'warn']],
    ['no catalogue', info(), null, null],
    ['damaged', info({ damaged: true }), catalogue('1.0.0'), ['status.damaged', 'warn']],
    ['update', info({ installed: at('0.9.0') }), catalogue('1.0.0'), ['status.update', 'warn']],
    ['up to date', info({ installed: at('1.0.0') }), catalogue('1.0.0'), ['status.uptodate', 'good']],
    ['ready to install', info(), catalogue('1.0.0'), ['status.install', 'accent']],
    ['no latest version', info(), catalogue(null, { offline: true }), ['status.offline', 'dim']],
    ['installed, no latest version', info({ installed: at('1.0.0') }), catalogue(null), ['status.offline', 'dim']],
  ])('%s', (_, i, c, expected) => {
    const got = chip(i, c);
    expect(got && [got.label, got.cls]).toEqual(expected);
  });
});

describe('actionZone', () => {
  const base = {
    job: IDLE,
    ready: true,
    supported: true,
    installed: null,
    damaged: false,
    hasDownload: true,
    updateAvailable: false,
    offline: false,
  };
  const zone = (over) => actionZone({ ...base, ...over });
  const brief = (d) =>
    d.kind === 'button'
      ? [d.label, d.style, d.action, d.note ?? null, d.alt ? `${d.alt.label}:${d.alt.action}:${d.alt.params.version}` : null]
      : d.kind === 'error'
        ? ['error', d.button.label, d.button.action]
        : [d.kind];

  test.each([
    ['busy wins over everything', { job: { kind: 'busy', action: 'install' }, ready: false }, ['progress']],
    ['launched', { job: { kind: 'launched' } }, ['action.launched', 'play', null, null, null]],
    ['repaired', { job: { kind: 'repaired' } }, ['integrity.repaired', 'play', null, null, null]],
    ['not ready', { ready: false }, ['action.loading', 'disabled', null, null, null]],
    ['unsupported', { supported: false }, ['action.unavailable', 'disabled', null, 'note.unsupported', null]],
    ['damaged', { damaged: true }, ['action.repair', 'update', 'repair', 'integrity.damaged', null]],
    [
      'update with a download',
      { installed: { version: '1.0.0' }, updateAvailable: true },
      ['action.update', 'update', 'update', null, 'action.play_anyway:play:1.0.0'],
    ],
    ['update without a download', { installed: { version: '1.0.0' }, updateAvailable: true, hasDownload: false }, ['action.play', 'play', 'play', null, null]],
    ['installed', { installed: { version: '1.0.0' } }, ['action.play', 'play', 'play', null, null]],
    ['installed while offline', { installed: { version: '1.0.0' }, hasDownload: false, offline: true }, ['action.play', 'play', 'play', null, null]],
    ['ready to install', {}, ['action.install', 'play', 'install', null, null]],
    ['offline, nothing to install', { hasDownload: false, offline: true }, ['action.unavailable', 'disabled', null, 'note.need_network', null]],
    ['no download published', { hasDownload: false }, ['action.unavailable', 'disabled', null, 'note.no_download', null]],
  ])('%s', (_, over, expected) => {
    expect(brief(zone(over))).toEqual(expected);
  });

  test.each([
    // failed action, error key, button
    ['install', 'err.integrity', 'action.retry', 'install'],
    ['update', 'err.not_installed', 'action.retry', 'update'],
    ['play', 'err.integrity', 'action.repair', 'repair'],
    ['play', 'err.integrity_manifest', 'action.repair', 'repair'],
    ['play', 'err.not_installed', 'action.repair', 'repair'],
    ['repair', 'err.integrity', 'action.repair', 'repair'],
    ['play', 'err.launch', 'action.retry', 'play'],
    ['install', 'err.cancelled', 'action.retry', 'install'],
    ['repair', 'err.need_network', 'action.retry', 'repair'],
  ])('%s failing with %s offers %s', (action, key, label, runs) => {
    const d = zone({ job: { kind: 'error', action, error: { key, detail: '' } } });
    expect(['error', label, runs]).toEqual(brief(d));
  });

  test('twelve problems show five, then the count of the rest', () => {
    const problems = Array.from({ length: 12 }, (_, i) => ({ kind: 'missing', path: `f${i}` }));
    const d = zone({ job: { kind: 'integrity', problems } });
    expect(d.shown.map((p) => p.path)).toEqual(['f0', 'f1', 'f2', 'f3', 'f4']);
    expect(d.more).toBe(7);
    expect(d.button).toEqual({ label: 'action.repair', action: 'repair' });
  });

  test.each([
    [[], 0, 0],
    [null, 0, 0],
    [[{ kind: 'extra', path: 'a' }, null, 'x', 3], 1, 0],
    [Array(5).fill({ kind: 'modified', path: 'p' }), 5, 0],
    [Array(6).fill({ kind: 'modified', path: 'p' }), 5, 1],
  ])('problems %j: %j shown, %j more', (problems, shown, more) => {
    const d = zone({ job: { kind: 'integrity', problems } });
    expect([d.shown.length, d.more]).toEqual([shown, more]);
  });
});

describe('progressModel', () => {
  const busy = (action, progress, cancelling = false) => ({ kind: 'busy', action, progress, cancelling });
  const brief = (m) => [m.phase, m.determinate, m.percent === null ? null : Math.round(m.percent), m.line, m.cancel];

  test.each([
    ['install before any record', busy('install', null), ['download', false, null, 'none', true]],
    ['update before any record', busy('update', null), ['download', false, null, 'none', true]],
    ['play before any record', busy('play', null), ['integrity', false, null, 'none', false]],
    ['repair before any record', busy('repair', null), ['verify', false, null, 'none', false]],
    ['download with a total', busy('install', { phase: 'download', received: 25, total: 100 }), ['download', true, 25, 'download', true]],
    ['download without a total', busy('install', { phase: 'download', received: 25, total: 0 }), ['download', false, null, 'download-size', true]],
    ['more received than the total', busy('install', { phase: 'download', received: 150, total: 100 }), ['download', true, 100, 'download', true]],
    ['integrity counts', busy('play', { phase: 'integrity', received: 3, total: 12 }), ['integrity', true, 25, 'files', false]],
    ['integrity without a total', busy('play', { phase: 'integrity', received: 0, total: 0 }), ['integrity', false, null, 'none', false]],
    ['verify step', busy('install', { phase: 'verify', received: 0, total: 0 }), ['verify', false, null, 'none', false]],
    ['install step', busy('install', { phase: 'install', received: 0, total: 1 }), ['install', false, null, 'none', false]],
    ['a record that is no object', busy('install', 'garbage'), ['download', false, null, 'none', true]],
    ['fields of the wrong type', busy('install', { phase: 'download', received: 'x', total: null }), ['download', false, null, 'download-size', true]],
  ])('%s', (_, job, expected) => {
    expect(brief(progressModel(job))).toEqual(expected);
  });

  test('the estimate is kept only when it is a number', () => {
    expect(progressModel(busy('install', { phase: 'download', received: 1, total: 2, etaSecs: 12 })).etaSecs).toBe(12);
    expect(progressModel(busy('install', { phase: 'download', received: 1, total: 2, etaSecs: null })).etaSecs).toBeNull();
    expect(progressModel(busy('install', { phase: 'download', received: 1, total: 2 })).etaSecs).toBeNull();
  });
});
