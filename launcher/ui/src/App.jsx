// The root component: all state of the page and its one screen (top bar, offline banner, title
// and news on the left, the game-status panel on the right, and the dialogs over everything).

import { useEffect, useRef, useState } from 'preact/hooks';
import { ActionZone } from './ActionZone.jsx';
import { bounded } from './bounded.js';
import { errorJson, normalizeError } from './bridge.js';
import { formatDate, formatDateTime } from './format.js';
import { keyOf } from './keys.js';
import { language, languageOf, localized, setLanguage, translate } from './i18n.js';
import { GearIcon, RefreshIcon } from './icons.jsx';
import { Markdown } from './Markdown.jsx';
import { Outside, isolated, say } from './outside.jsx';
import { NewsArticle, NewsCards, newsItems } from './News.jsx';
import { SettingsDialog, settingsOf } from './SettingsDialog.jsx';
import { useScrollBox } from './scrollBox.js';
import { IDLE, derive, statusChip } from './status.js';
import appIcon from './assets/icon-64.png';

// The page's own copy of the default server base, fixed at build time.
export const siteBase = __SITE_BASE__;

const FLASH_MS = 5000;

function obj(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? v : null;
}

function text(v) {
  return typeof v === 'string' ? v : '';
}

// Only macOS draws its window buttons over the top of the page; elsewhere the window manager
// draws a title bar of its own and the top bar needs no room for them.
function macWindowButtons() {
  const nav = globalThis.navigator;
  return /^Mac/i.test(nav?.platform ?? '') || /Macintosh/.test(nav?.userAgent ?? '');
}

export function App({ bridge }) {
  const [, setLang] = useState(language());
  const [info, setInfo] = useState(null);
  const [catalogue, setCatalogue] = useState(null);
  const [loading, setLoading] = useState(false);
  const [job, setJob] = useState(IDLE);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [article, setArticle] = useState(null);
  const [legacyMessage, setLegacyMessage] = useState(null);
  const [cleaning, setCleaning] = useState(false);
  const flashTimer = useRef(null);
  // Set from the first click of an action until its command has ended: a second click in the same
  // moment (a double click) must not send the command again.
  const running = useRef(false);
  // The number of the latest refresh: the answers of an earlier one that end later are older
  // than those already shown, and are dropped.
  const refreshes = useRef(0);
  // Counts the changes that actions made to what is installed: a detection asked before the last
  // of them is older than what the page shows.
  const installChanges = useRef(0);
  const notesBox = useScrollBox();
  const panelBox = useScrollBox();

  const applyLanguage = (settings) => setLang(setLanguage(languageOf(settings)));
  const logError = (prefix, e) => bridge.log('error', prefix + errorJson(e));
  const open = (url) => {
    bridge.openExternal(url).catch((e) => logError(`open ${url}: `, e));
  };

  // `asked`: for a check that the player asked for, the job that was on screen when they did.
  async function refresh(asked = null) {
    const refreshNumber = ++refreshes.current;
    const changesBefore = installChanges.current;
    const latest = () => refreshNumber === refreshes.current;
    setLoading(true);
    try {
      const [remote, detected] = await Promise.all([
        bridge.fetchRemote().then(
          (value) => ({ ok: true, value }),
          (error) => ({ ok: false, error }),
        ),
        bridge.detectInstalled().then(
          (value) => obj(value),
          () => null,
        ),
      ]);
      if (!remote.ok) logError('fetchRemote: ', remote.error);
      if (!latest()) return;
      if (remote.ok) {
        const reply = obj(remote.value);
        setCatalogue(reply ?? { manifest: null, news: [], offline: false, updatedAt: null, error: null });
        // The answer to the player's check is what the zone offers from now on: a failed action
        // that was on screen when they asked gives way to it (its error stays in the log). An
        // error that came while the check ran is newer than the answer, and stays. A reply
        // without a fresh release manifest (the server unreachable, the launcher's cached copy
        // shown instead) is no answer: the failed action keeps its error and its button, and the
        // offline banner says why.
        if (asked?.kind === 'error' && reply?.manifestFresh === true) setJob((j) => (j === asked ? IDLE : j));
      }
      if (detected && changesBefore === installChanges.current) {
        setInfo((prev) =>
          prev
            ? { ...prev, installed: detected.installed ?? null, damaged: detected.damaged === true, legacy: detected.legacy ?? null }
            : prev,
        );
      }
      if (!remote.ok) {
        const error = normalizeError(remote.error);
        setCatalogue((prev) => prev ?? { manifest: null, news: [], offline: true, updatedAt: null, error });
      }
    } finally {
      if (latest()) setLoading(false);
    }
  }

  useEffect(() => {
    (async () => {
      try {
        const reply = await bridge.info();
        const i = obj(reply);
        applyLanguage(i?.settings);
        setInfo(i);
      } catch (e) {
        logError('info: ', e);
      }
      await refresh();
    })();
    const onKey = (e) => {
      if (keyOf(e) === 'Escape') {
        setArticle(null);
        setSettingsOpen(false);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('keydown', onKey);
      clearTimeout(flashTimer.current);
    };
  }, []);

  function showBriefly(kind) {
    setJob({ kind });
    clearTimeout(flashTimer.current);
    flashTimer.current = setTimeout(() => {
      flashTimer.current = null;
      setJob((j) => (j.kind === kind ? IDLE : j));
    }, FLASH_MS);
  }

  const onProgress = (record) => setJob((j) => (j.kind === 'busy' ? { ...j, progress: record } : j));

  function setInstalled(reply) {
    installChanges.current++;
    setInfo((prev) => (prev ? { ...prev, installed: obj(reply), damaged: false } : prev));
  }

  async function runAction(action) {
    if (running.current) return;
    running.current = true;
    setJob({ kind: 'busy', action, progress: null, cancelling: false });
    try {
      if (action === 'install' || action === 'update') {
        setInstalled(await bridge.install(onProgress));
        setJob(IDLE);
      } else if (action === 'play') {
        const reply = obj(await bridge.launch(onProgress));
        if (reply?.launched === true) showBriefly('launched');
        else setJob({ kind: 'integrity', problems: Array.isArray(reply?.problems) ? reply.problems : [] });
      } else if (action === 'repair') {
        setInstalled(await bridge.repair(onProgress));
        showBriefly('repaired');
      } else {
        setJob(IDLE);
      }
    } catch (e) {
      setJob({ kind: 'error', action, error: normalizeError(e) });
    } finally {
      running.current = false;
    }
  }

  function cancel() {
    setJob((j) => (j.kind === 'busy' ? { ...j, cancelling: true } : j));
    bridge.cancel().catch((e) => logError('cancel: ', e));
  }

  async function saveSettings(settings) {
    try {
      const saved = await bridge.saveSettings(settings);
      const s = settingsOf({ settings: saved });
      setInfo((prev) => (prev ? { ...prev, settings: s } : prev));
      applyLanguage(s);
    } catch (e) {
      logError('saveSettings: ', e);
    }
  }

  function pickLanguage(lang) {
    if (!info) return;
    saveSettings({ ...settingsOf(info), language: lang });
  }

  async function cleanLegacy() {
    setCleaning(true);
    try {
      const removed = await bridge.cleanupLegacy();
      if (removed === true) {
        installChanges.current++;
        setLegacyMessage({ key: 'legacy.done' });
        setInfo((prev) => (prev ? { ...prev, legacy: null } : prev));
      } else {
        setLegacyMessage({ key: 'legacy.manual' });
      }
    } catch (e) {
      const err = normalizeError(e);
      setLegacyMessage({ key: err.key, detail: err.detail });
    } finally {
      setCleaning(false);
    }
  }

  function reveal(what) {
    bridge.reveal(what).catch(() => {});
  }

  function onDragStart(e) {
    if (e.button !== 0) return;
    if (e.target.closest('button, a, select, input')) return;
    bridge.startDragging();
  }

  const d = derive(info, catalogue);
  const busy = job.kind === 'busy';
  // "Check for updates" does nothing while a check or an action runs. It is marked unavailable
  // rather than disabled: a disabled button loses the focus to the page's body, and the player
  // who pressed it would start again from the top of the page.
  const checkOff = loading || busy;
  const chip = statusChip(!!info, !!catalogue, d);
  const news = newsItems(catalogue);
  const lang = language();
  const manifestChannel = d.manifest ? bounded(d.manifest.channel, 'word') : '';
  const legacy = info ? obj(info.legacy) : null;
  const notes = d.latest ? localized(d.latest.notes) : '';
  const releaseDate = d.latest ? text(d.latest.date) : '';
  const installedVersion = d.installed ? bounded(d.installed.version, 'word') : '';
  const latestVersion = d.latest ? bounded(d.latest.version, 'word') : '';
  const platformClass = (!info || d.platform === 'macos') && macWindowButtons() ? 'platform-macos' : 'platform-other';
  const dialogOpen = !!article || (settingsOpen && !!info);
  const testMode = info?.testMode === true;
  const siteUrl = testMode && text(info.baseUrl) !== '' ? info.baseUrl : siteBase;
  const launcherUrl = d.launcherUpdate
    ? text(obj(obj(d.launcherUpdate.downloads)?.[d.platform])?.url) || text(info?.baseUrl) || siteBase
    : '';

  let banner = null;
  if (d.offline) {
    const at = catalogue.updatedAt;
    banner =
      at !== null && at !== undefined && Number.isFinite(Number(at))
        ? say('offline.banner', { date: formatDateTime(at) })
        : translate('offline.banner_nocache');
  }

  return (
    <div class={`shell ${platformClass}${dialogOpen ? ' dialog-open' : ''}`}>
      <div class="backdrop-art" aria-hidden="true">
        <div class="art" />
        <div class="shade" />
      </div>

      <header class="topbar" data-drag-region onMouseDown={onDragStart}>
        <img class="topbar-icon" src={appIcon} width="18" height="18" alt="" draggable={false} />
        <span class="topbar-game">NORVA 7316</span>
        <span class="topbar-sep" />
        <span class="topbar-launcher">{translate('brand.launcher')}</span>
        {testMode && (
          <span class="chip warn url topbar-chip">{say('settings.test_mode', { url: text(info.baseUrl) })}</span>
        )}
        <span class="spacer" />
        <div class="segment" role="group" aria-label={translate('settings.language')}>
          <button type="button" class={lang === 'fr' ? 'on' : ''} aria-pressed={lang === 'fr'} onClick={() => pickLanguage('fr')}>
            FR
          </button>
          <button type="button" class={lang === 'en' ? 'on' : ''} aria-pressed={lang === 'en'} onClick={() => pickLanguage('en')}>
            EN
          </button>
        </div>
        <button
          type="button"
          class="icon-button gear"
          title={translate('settings.title')}
          aria-label={translate('settings.title')}
          onClick={() => info && setSettingsOpen(true)}
        >
          <GearIcon />
        </button>
      </header>

      <main class="left">
        {banner && (
          <div class="banner" role="status">
            <span class="pulse" />
            <span>{banner}</span>
          </div>
        )}
        <section class="hero">
          <h1 class="title">
            NORVA<sup>7316</sup>
          </h1>
          <p class="subtitle">{translate('brand.subtitle')}</p>
          <span class="rule" />
          <p class="tagline">{translate('brand.tagline')}</p>
        </section>
        <section class="news">
          <h2 class="section-label" id="news-title">
            {translate('news.title')}
          </h2>
          {!catalogue ? (
            <p class="news-note loading">{translate('news.loading')}</p>
          ) : news.length === 0 ? (
            <p class="news-note">{translate('news.empty')}</p>
          ) : (
            <NewsCards items={news} onOpen={setArticle} labelledBy="news-title" />
          )}
        </section>
      </main>

      <aside class="panel">
        <div class="panel-head">
          <h2 class="section-label" id="panel-title">
            {translate('panel.title')}
          </h2>
          {manifestChannel !== '' && <span class="chip dim channel">{say('panel.channel', { channel: manifestChannel })}</span>}
        </div>

        <div class="panel-body" role="region" aria-labelledby="panel-title" {...panelBox}>
          <dl class="versions">
            <div>
              <dt>{translate('panel.installed')}</dt>
              <dd class={d.installed ? 'mono' : 'word'} title={d.installed ? isolated(installedVersion) : undefined}>
                {!info ? '…' : d.installed ? <Outside text={installedVersion} /> : translate('panel.not_installed')}
              </dd>
            </div>
            <div>
              <dt>{translate('panel.latest')}</dt>
              <dd class={d.latest ? 'mono' : 'word'} title={d.latest ? isolated(latestVersion) : undefined}>
                {!catalogue ? '…' : d.latest ? <Outside text={latestVersion} /> : translate('panel.unknown')}
              </dd>
            </div>
          </dl>

          {chip && (
            <div class="status-row">
              <span class={`chip status ${chip.cls}`}>
                <span class="dot" />
                {translate(chip.label)}
              </span>
              {releaseDate !== '' && <span class="release-date"><Outside text={bounded(formatDate(releaseDate, false), 'date')} /></span>}
            </div>
          )}

          <div class="notes" role="region" aria-labelledby="notes-title" {...notesBox}>
            <h3 class="section-label small" id="notes-title">
              {translate('panel.notes')}
            </h3>
            {!catalogue ? (
              <p class="dim-text">…</p>
            ) : notes !== '' ? (
              <Markdown text={notes} open={open} class="notes-body" />
            ) : (
              <p class="dim-text">{translate('panel.notes_none')}</p>
            )}
          </div>

          {info?.webview2Missing === true && (
            <div class="notice warn-notice">
              <strong>{translate('webview2.title')}</strong>
              <p>{translate('webview2.body')}</p>
              <button type="button" class="link-button" onClick={() => open(text(info.webview2Url))}>
                {translate('webview2.link')} ↗
              </button>
            </div>
          )}

          {(legacy || legacyMessage) && (
            <div class="notice legacy">
              {legacy && (
                <>
                  <strong>{translate('legacy.title')}</strong>
                  <p>{say('legacy.body', { path: text(legacy.path) })}</p>
                  <button type="button" class="small-button" disabled={busy || cleaning} onClick={cleanLegacy}>
                    {translate('legacy.clean')}
                  </button>
                </>
              )}
              {legacyMessage && (
                <p class="legacy-message">
                  {translate(legacyMessage.key)}
                  {legacyMessage.detail !== undefined && (
                    <>
                      {' '}
                      <Outside text={bounded(legacyMessage.detail, 'detail')} />
                    </>
                  )}
                </p>
              )}
            </div>
          )}

          {d.launcherUpdate && (
            <div class="notice accent-notice">
              <p>
                {say('launcher.update', { version: bounded(d.launcherUpdate.version, 'word') })}{' '}
                <button type="button" class="link-button inline" onClick={() => open(launcherUrl)}>
                  {translate('launcher.update_link')} ↗
                </button>
              </p>
            </div>
          )}
        </div>

        <div class="panel-foot">
          <ActionZone
            job={job}
            ready={d.ready}
            supported={d.supported}
            installed={d.installed}
            damaged={d.damaged}
            hasDownload={!!d.download}
            updateAvailable={d.updateAvailable}
            offline={d.offline}
            onRun={runAction}
            onCancel={cancel}
          />
          <div class="links">
            <button type="button" class="link-button" onClick={() => open(siteUrl)}>
              {translate('links.site')} ↗
            </button>
            <button
              type="button"
              class="link-button check"
              aria-disabled={checkOff ? 'true' : undefined}
              onClick={() => !checkOff && refresh(job)}
            >
              <RefreshIcon spinning={loading} />
              {translate(loading ? 'links.checking' : 'links.check')}
            </button>
          </div>
        </div>
      </aside>

      {article && <NewsArticle item={article} open={open} onClose={() => setArticle(null)} />}
      {settingsOpen && info && (
        <SettingsDialog info={info} onSave={saveSettings} onReveal={reveal} onClose={() => setSettingsOpen(false)} />
      )}
    </div>
  );
}
