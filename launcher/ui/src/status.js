// What the main screen shows, decided from the launcher information, the remote catalogue and the
// current job. Pure functions of plain values: the components only draw what these return.
// Replies may be incomplete or oddly shaped; every reader here tolerates that.

import { bounded } from './bounded.js';
import { compareVersions } from './version.js';

export const IDLE = Object.freeze({ kind: 'idle' });

function obj(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
}

function str(v) {
  return typeof v === 'string' ? v : '';
}

// An {version, path} record whose version is a text, else null.
function installedRecord(v) {
  const o = obj(v);
  return o && typeof o.version === 'string' ? o : null;
}

export function derive(info, catalogue) {
  const inf = obj(info);
  const cat = obj(catalogue);
  const platform = inf ? str(inf.platform) : '';
  const supported = platform === 'macos' || platform === 'windows';
  const manifest = cat ? obj(cat.manifest) : null;
  const latestObj = manifest ? obj(manifest.latest) : null;
  const latest = latestObj && str(latestObj.version) !== '' ? latestObj : null;
  const installed = inf ? installedRecord(inf.installed) : null;
  const damaged = !!inf && inf.damaged === true && !installed;
  const download = latest && supported ? obj(obj(latest.downloads)?.[platform]) : null;
  const updateAvailable = !!(installed && latest && compareVersions(latest.version, installed.version) > 0);
  const launcherEntry = manifest ? obj(manifest.launcher) : null;
  const launcherUpdate =
    inf && launcherEntry && str(launcherEntry.version) !== '' &&
    compareVersions(launcherEntry.version, str(inf.version)) > 0
      ? launcherEntry
      : null;
  return {
    platform,
    supported,
    manifest,
    latest,
    installed,
    damaged,
    download,
    updateAvailable,
    launcherUpdate,
    offline: !!cat && cat.offline === true,
    ready: !!inf && !!cat,
  };
}

// The status chip: {label, cls} with a text key and a colour class, or null for no chip.
export function statusChip(hasInfo, hasCatalogue, d) {
  if (!hasInfo) return null;
  if (!d.supported) return { label: 'status.unsupported', cls: 'warn' };
  if (!hasCatalogue) return null;
  if (d.damaged) return { label: 'status.damaged', cls: 'warn' };
  if (d.updateAvailable) return { label: 'status.update', cls: 'warn' };
  if (d.installed && d.latest) return { label: 'status.uptodate', cls: 'good' };
  if (!d.installed && d.latest) return { label: 'status.install', cls: 'accent' };
  return { label: 'status.offline', cls: 'dim' };
}

const REPAIRABLE = new Set(['err.integrity_manifest', 'err.integrity', 'err.not_installed']);
export const PROBLEMS_SHOWN = 5;

function problemList(v) {
  return Array.isArray(v) ? v.filter((p) => obj(p)) : [];
}

// What the action zone shows, first matching rule. Kinds:
//   progress                                  the running job's progress
//   integrity {problems, shown, more}          problems found by a launch, with a Repair button
//   error {error, button: {label, action}}     a failed action, with Retry or Repair
//   button {label, style, action, icon, note, alt}
//       style "play" | "update" | "disabled"; action null for a disabled button; note a text key
//       shown under it; alt a small second action {label, params, action}.
export function actionZone(p) {
  const { job } = p;
  if (job.kind === 'busy') return { kind: 'progress' };
  if (job.kind === 'integrity') {
    const problems = problemList(job.problems);
    return {
      kind: 'integrity',
      problems,
      shown: problems.slice(0, PROBLEMS_SHOWN),
      more: Math.max(0, problems.length - PROBLEMS_SHOWN),
      button: { label: 'action.repair', action: 'repair' },
    };
  }
  if (job.kind === 'error') {
    const repair =
      REPAIRABLE.has(job.error.key) && job.action !== 'install' && job.action !== 'update';
    return {
      kind: 'error',
      error: job.error,
      button: repair
        ? { label: 'action.repair', action: 'repair' }
        : { label: 'action.retry', action: job.action },
    };
  }
  const button = (label, style, action, extra = {}) => ({ kind: 'button', label, style, action, ...extra });
  if (job.kind === 'launched') return button('action.launched', 'play', null, { done: true });
  if (job.kind === 'repaired') return button('integrity.repaired', 'play', null, { done: true });
  if (!p.ready) return button('action.loading', 'disabled', null);
  if (!p.supported) return button('action.unavailable', 'disabled', null, { note: 'note.unsupported' });
  if (p.damaged) return button('action.repair', 'update', 'repair', { note: 'integrity.damaged' });
  if (p.installed) {
    if (p.updateAvailable && p.hasDownload) {
      return button('action.update', 'update', 'update', {
        alt: { label: 'action.play_anyway', params: { version: bounded(p.installed.version, 'word') }, action: 'play' },
      });
    }
    return button('action.play', 'play', 'play', { icon: 'play' });
  }
  if (p.hasDownload) return button('action.install', 'play', 'install');
  return button('action.unavailable', 'disabled', null, {
    note: p.offline ? 'note.need_network' : 'note.no_download',
  });
}

// The progress view of a busy job: {phase, determinate, percent, line, cancel}, where `line` says
// which figures go under the bar ("download" | "download-size" | "files" | "none").
export function progressModel(job) {
  const rec = obj(job.progress);
  let phase = rec && str(rec.phase) !== '' ? rec.phase : null;
  if (!phase) phase = job.action === 'play' ? 'integrity' : job.action === 'repair' ? 'verify' : 'download';
  const n = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
  const received = rec ? n(rec.received) : 0;
  const total = rec ? n(rec.total) : 0;
  const eta = rec && rec.etaSecs != null && Number.isFinite(Number(rec.etaSecs)) ? Number(rec.etaSecs) : null;
  const determinate = (phase === 'download' || phase === 'integrity') && !!rec && total > 0;
  const percent = determinate ? Math.min(100, Math.max(0, (received / total) * 100)) : null;
  let line = 'none';
  if (phase === 'download' && rec) line = total > 0 ? 'download' : 'download-size';
  else if (phase === 'integrity' && rec && total > 0) line = 'files';
  return {
    phase,
    determinate,
    percent,
    received,
    total,
    bytesPerSec: rec ? n(rec.bytesPerSec) : 0,
    etaSecs: eta,
    line,
    cancel: phase === 'download',
    cancelling: job.cancelling === true,
  };
}
