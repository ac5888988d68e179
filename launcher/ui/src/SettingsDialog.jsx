// The settings dialog. Every change saves the whole settings object at once; there is no separate
// save button.

import { translate } from './i18n.js';
import { Modal } from './Modal.jsx';
import { Outside, say } from './outside.jsx';

export function settingsOf(info) {
  const s = info?.settings;
  const language = s?.language === 'fr' || s?.language === 'en' ? s.language : null;
  const afterLaunch = ['keep', 'minimize', 'close'].includes(s?.afterLaunch) ? s.afterLaunch : 'minimize';
  return { language, afterLaunch };
}

function text(v) {
  return typeof v === 'string' ? v : '';
}

export function SettingsDialog({ info, onSave, onReveal, onClose }) {
  const settings = settingsOf(info);
  const platform = text(info.platform);
  const installDir = text(info.installDir);
  const logPath = text(info.logPath);
  // The choice shows what is saved: the list goes back to the saved value at once and moves to
  // the new one only when the launcher has saved it.
  const onLanguage = (e) => {
    const v = e.currentTarget.value;
    e.currentTarget.value = settings.language ?? 'auto';
    onSave({ ...settings, language: v === 'fr' || v === 'en' ? v : null });
  };
  const onAfter = (e) => {
    const v = e.currentTarget.value;
    e.currentTarget.value = settings.afterLaunch;
    onSave({ ...settings, afterLaunch: v });
  };
  return (
    <Modal onClose={onClose} cls="settings">
      <h2 class="dialog-title">{translate('settings.title')}</h2>

      <label class="field">
        <span class="field-label">{translate('settings.language')}</span>
        <select class="select" name="language" value={settings.language ?? 'auto'} onChange={onLanguage}>
          <option value="auto">{translate('settings.lang_auto')}</option>
          <option value="fr">Français</option>
          <option value="en">English</option>
        </select>
      </label>

      <label class="field">
        <span class="field-label">{translate('settings.after')}</span>
        <select class="select" name="afterLaunch" value={settings.afterLaunch} onChange={onAfter}>
          <option value="keep">{translate('after.keep')}</option>
          <option value="minimize">{translate('after.minimize')}</option>
          <option value="close">{translate('after.close')}</option>
        </select>
      </label>

      <div class="field">
        <span class="field-label">{translate('settings.install_dir')}</span>
        <div class="path-row">
          <code class="path selectable" data-path="install">{installDir !== '' ? <Outside text={installDir} /> : '—'}</code>
          {platform !== 'linux' && (
            <button type="button" class="small-button" data-reveal="install" onClick={() => onReveal('install')}>
              {translate('settings.show')}
            </button>
          )}
        </div>
        <p class="hint">
          {translate(platform === 'windows' ? 'settings.install_dir_win' : 'settings.install_dir_mac')}
        </p>
      </div>

      <div class="field">
        <span class="field-label">{translate('settings.logs')}</span>
        <div class="path-row">
          <code class="path selectable" data-path="logs">{logPath !== '' ? <Outside text={logPath} /> : '—'}</code>
          <button type="button" class="small-button" data-reveal="logs" onClick={() => onReveal('logs')}>
            {translate('settings.show')}
          </button>
        </div>
      </div>

      <div class="settings-foot">
        <span class="about">{say('settings.about', { version: text(info.version) })}</span>
        {info.testMode === true && (
          <span class="chip warn url">{say('settings.test_mode', { url: text(info.baseUrl) })}</span>
        )}
        {info.devKeys === true && <span class="chip dim">{translate('settings.dev_keys')}</span>}
        <button type="button" class="small-button" data-close onClick={onClose}>
          {translate('settings.close')}
        </button>
      </div>
    </Modal>
  );
}
