// The single main action of the status panel, and the progress of the running one.

import { useLayoutEffect, useRef } from 'preact/hooks';
import { bounded } from './bounded.js';
import { formatDuration, formatPercent, formatSize, formatSpeed } from './format.js';
import { translate } from './i18n.js';
import { AlertIcon, PlayIcon } from './icons.jsx';
import { Outside, isolated, say, tip } from './outside.jsx';
import { useScrollBox } from './scrollBox.js';
import { actionZone, progressModel } from './status.js';

// Whether `e` can hold the focus as it stands: a control that is not disabled, or an element given
// a tabindex.
function holdsFocus(e) {
  return !!e && e.isConnected && e.matches('button:not(:disabled), a[href], select:not(:disabled), input:not(:disabled), [tabindex]');
}

// The zone changes what it shows while the player is at it: the main button gives way to the
// progress, the progress to an error or a new button, and Cancel is disabled once pressed. When
// the control that had the focus goes, the focus moves to what took its place (Cancel where it is
// offered, else the first control that can be used, else the zone's own box, which then takes the
// focus without being a Tab stop) instead of falling to the page's body, where the next Tab would
// start again from the top. Only when the focus was in the zone: focus anywhere else stays put.
// `ref` goes on the zone's outermost element.
function useFocusKept() {
  const ref = useRef(null);
  const had = useRef(false);
  // Read while drawing, before the zone's elements change.
  had.current = typeof document !== 'undefined' && !!ref.current?.contains(document.activeElement);
  useLayoutEffect(() => {
    const box = ref.current;
    if (!had.current || !box) return;
    had.current = false;
    const at = document.activeElement;
    if (box.contains(at) && holdsFocus(at)) return;
    const to = box.querySelector('.cancel:not(:disabled)') ?? box.querySelector('button:not(:disabled)') ?? box;
    to.focus();
  });
  return ref;
}

export function ProgressView({ job, onCancel, zone }) {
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
  // The box takes the focus when the control that had it goes and no Cancel is offered in its
  // place; it is named by its heading.
  return (
    <div class="progress" data-phase={m.phase} ref={zone} role="group" aria-labelledby="progress-phase" tabIndex={-1}>
      <div class="progress-head">
        <span class="progress-phase" id="progress-phase" role="alert" title={heading}>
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
  const zone = useFocusKept();
  if (d.kind === 'progress') return <ProgressView key="progress" job={job} onCancel={onCancel} zone={zone} />;
  if (d.kind === 'integrity') {
    return (
      <div key="integrity" class="alert-box" role="alert" ref={zone}>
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
      <div key="error" class="alert-box" role="alert" ref={zone}>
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
  // With no control to use (a launch or a repair just done), the box itself can take the focus,
  // named by its button.
  const usable = d.action !== null || !!d.alt;
  return (
    <div
      key="button"
      class="action"
      ref={zone}
      role={usable ? undefined : 'group'}
      aria-label={usable ? undefined : translate(d.label)}
      tabIndex={usable ? undefined : -1}
    >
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
