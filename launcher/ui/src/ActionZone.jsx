// The single main action of the status panel, and the progress of the running one.

import { bounded } from './bounded.js';
import { formatDuration, formatPercent, formatSize, formatSpeed } from './format.js';
import { translate } from './i18n.js';
import { AlertIcon, PlayIcon } from './icons.jsx';
import { Outside, isolated, say, tip } from './outside.jsx';
import { useScrollBox } from './scrollBox.js';
import { actionZone, progressModel } from './status.js';

export function ProgressView({ job, onCancel }) {
  const m = progressModel(job);
  let line = '\u00a0';
  if (m.line === 'download' || m.line === 'download-size') {
    const sizes =
      m.line === 'download'
        ? translate('progress.of', { a: formatSize(m.received), b: formatSize(m.total) })
        : formatSize(m.received);
    const parts = [sizes, formatSpeed(m.bytesPerSec)];
    if (m.etaSecs !== null) parts.push(translate('progress.left', { time: formatDuration(m.etaSecs) }));
    line = parts.join(' · ');
  } else if (m.line === 'files') {
    line = translate('progress.files', { a: m.received, b: m.total });
  }
  const heading = translate(`phase.${m.phase}`);
  const percent = m.determinate ? formatPercent(m.percent) : null;
  // The heading is announced when the busy box appears and at each new phase; the bar carries the
  // figures for assistive technology, so the line under it is not read out at every record.
  return (
    <div class="progress" data-phase={m.phase}>
      <div class="progress-head">
        <span class="progress-phase" role="alert" title={heading}>
          {heading}
        </span>
        {percent !== null && <span class="progress-percent" aria-hidden="true">{percent}</span>}
        {m.cancel && (
          <button type="button" class="small-button cancel" disabled={m.cancelling} onClick={onCancel}>
            {translate('action.cancel')}
          </button>
        )}
      </div>
      <div
        class={m.determinate ? 'bar' : 'bar indeterminate'}
        role="progressbar"
        aria-label={heading}
        aria-valuemin={m.determinate ? 0 : undefined}
        aria-valuemax={m.determinate ? 100 : undefined}
        aria-valuenow={m.determinate ? Math.round(m.percent) : undefined}
        aria-valuetext={m.determinate ? `${percent}${line.trim() !== '' ? `, ${line}` : ''}` : undefined}
      >
        <div class="bar-fill" style={m.determinate ? { width: `${m.percent}%` } : undefined} />
      </div>
      <div class="progress-foot">
        <span class="progress-line" title={line.trim() !== '' ? line : undefined}>
          {line}
        </span>
      </div>
    </div>
  );
}

function MainButton({ d, onRun }) {
  const cls = `main-button ${d.style}${d.done ? ' done' : ''}`;
  const disabled = d.action === null;
  return (
    <button type="button" class={cls} disabled={disabled} onClick={() => !disabled && onRun(d.action)}>
      {d.icon === 'play' && <PlayIcon />}
      <span>{translate(d.label)}</span>
    </button>
  );
}

// An error's detail, cut to its budget, in a box that scrolls; named by the error's title.
function ErrorDetail({ detail, labelledBy }) {
  const box = useScrollBox();
  return (
    <code class="alert-detail selectable" role="region" aria-labelledby={labelledBy} {...box}>
      <Outside text={bounded(detail, 'detail')} />
    </code>
  );
}

export function ActionZone(props) {
  const { job, onRun, onCancel } = props;
  const d = actionZone(props);
  if (d.kind === 'progress') return <ProgressView job={job} onCancel={onCancel} />;
  if (d.kind === 'integrity') {
    return (
      <div class="alert-box" role="alert">
        <div class="alert-title">
          <AlertIcon />
          <span>{translate('integrity.title')}</span>
        </div>
        <p class="alert-text">{say('integrity.body', { n: d.problems.length })}</p>
        <ul class="problems">
          {d.shown.map((p, i) => (
            <li key={i}>
              <span class={`problem-kind kind-${String(p.kind)}`}>{translate(`integrity.kind.${String(p.kind)}`)}</span>{' '}
              <span class="problem-path selectable" title={isolated(String(p.path ?? ''))}>
                <Outside text={String(p.path ?? '')} />
              </span>
            </li>
          ))}
          {d.more > 0 && <li class="problems-more">… +{d.more}</li>}
        </ul>
        <MainButton d={{ label: d.button.label, style: 'update', action: d.button.action }} onRun={onRun} />
      </div>
    );
  }
  if (d.kind === 'error') {
    return (
      <div class="alert-box" role="alert">
        <div class="alert-title">
          <AlertIcon />
          <span id="error-title">{translate(d.error.key)}</span>
        </div>
        {d.error.detail !== '' && <ErrorDetail detail={d.error.detail} labelledBy="error-title" />}
        <p class="alert-hint">{translate('err.see_log')}</p>
        <MainButton
          d={{ label: d.button.label, style: d.button.action === 'repair' ? 'update' : 'play', action: d.button.action }}
          onRun={onRun}
        />
      </div>
    );
  }
  return (
    <div class="action">
      <MainButton d={d} onRun={onRun} />
      {d.alt && (
        <button
          type="button"
          class="link-button play-anyway"
          title={tip(d.alt.label, d.alt.params)}
          onClick={() => onRun(d.alt.action)}
        >
          <span>{say(d.alt.label, d.alt.params)}</span>
        </button>
      )}
      {d.note && <p class="note">{translate(d.note)}</p>}
    </div>
  );
}
