// The news cards of the main screen and the article dialog.

import { useLayoutEffect, useMemo, useState } from 'preact/hooks';
import { bounded } from './bounded.js';
import { formatDate } from './format.js';
import { language, localized, translate } from './i18n.js';
import { clipText, clippedSummary } from './markdown.js';
import { Markdown } from './Markdown.jsx';
import { Modal } from './Modal.jsx';
import { Outside } from './outside.jsx';
import { useScrollBox } from './scrollBox.js';

const TAGS = ['alpha', 'update', 'devlog', 'event'];

// The native side sends only the four known tags; anything else is shown as a devlog entry.
function tagOf(item) {
  return TAGS.includes(item?.tag) ? item.tag : 'devlog';
}

function TagBadge({ item }) {
  const tag = tagOf(item);
  return <span class={`tag tag-${tag}`}>{translate(`tag.${tag}`)}</span>;
}

export function newsItems(catalogue) {
  const list = catalogue?.news;
  return Array.isArray(list) ? list.filter((n) => n !== null && typeof n === 'object' && !Array.isArray(n)) : [];
}

// A title or summary shows a few lines; the window lays out only this much of it (a real title
// is a line or two, and a card's summary shows three lines of about fifty characters).
export const TITLE_CHARS = 300;
export const SUMMARY_CHARS = 600;

function NewsCard({ item, onOpen }) {
  const title = localized(item.title);
  const body = localized(item.body);
  // The page draws itself again at every progress record: the body is read once, and no further
  // than an article is drawn.
  const summary = useMemo(() => clippedSummary(body, SUMMARY_CHARS), [body]);
  return (
    <button type="button" class="card" onClick={() => onOpen(item)}>
      <span class="card-head">
        <TagBadge item={item} />
        <span class="card-date"><Outside text={bounded(formatDate(item.date, true), 'date')} /></span>
      </span>
      <span class="card-title"><Outside text={clipText(title, TITLE_CHARS)} /></span>
      <span class="card-summary"><Outside text={summary} /></span>
      <span class="card-more">{translate('news.read_more')} →</span>
    </button>
  );
}

// Whether the date of some card of `row` does not fit beside its tag. Measured from the tag's
// width and the date's text alone, so the answer is the same whichever way the heads are laid out.
function headsStack(row) {
  for (const head of row.querySelectorAll('.card-head')) {
    const [tag, date] = head.children;
    if (!tag || !date) continue;
    const d = getComputedStyle(date);
    const text = date.scrollWidth - parseFloat(d.paddingLeft) - parseFloat(d.paddingRight);
    const gap = parseFloat(getComputedStyle(head).columnGap) || 0;
    if (tag.getBoundingClientRect().width + gap + text > head.clientWidth + 0.5) return true;
  }
  return false;
}

// The row scrolls sideways; it is named by the heading `labelledBy` over it. When one card's date
// does not fit beside its tag, every card puts its date under its tag, so that the titles of the
// row stay on one line.
export function NewsCards({ items, onOpen, labelledBy }) {
  const row = useScrollBox();
  const [stacked, setStacked] = useState(false);
  useLayoutEffect(() => {
    const box = row.ref.current;
    if (!box) return undefined;
    const check = () => setStacked(headsStack(box));
    check();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const watcher = new ResizeObserver(check);
    watcher.observe(box);
    return () => watcher.disconnect();
  }, [items, language()]);
  return (
    <div class={stacked ? 'cards stacked' : 'cards'} role="region" aria-labelledby={labelledBy} {...row}>
      {items.map((item, i) => (
        <NewsCard key={i} item={item} onOpen={onOpen} />
      ))}
    </div>
  );
}

export function NewsArticle({ item, open, onClose }) {
  const link = localized(item.link);
  const image = typeof item.image === 'string' && item.image !== '' ? item.image : null;
  return (
    <Modal onClose={onClose} cls="article">
      <div class="article-head">
        <TagBadge item={item} />
        <span class="article-date"><Outside text={bounded(formatDate(item.date, false), 'date')} /></span>
      </div>
      <h2 class="article-title"><Outside text={clipText(localized(item.title), TITLE_CHARS)} /></h2>
      {image && <img class="article-image" src={image} alt="" loading="lazy" />}
      <Markdown text={localized(item.body)} open={open} class="article-body" />
      {link !== '' && (
        <div class="article-foot">
          <button type="button" class="link-button" onClick={() => open(link)}>
            {translate('news.open_site')} ↗
          </button>
        </div>
      )}
    </Modal>
  );
}
