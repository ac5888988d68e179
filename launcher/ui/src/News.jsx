// The news cards of the main screen and the article dialog.

import { formatDate } from './format.js';
import { localized, translate } from './i18n.js';
import { cardSummary } from './markdown.js';
import { Markdown } from './Markdown.jsx';
import { Modal } from './Modal.jsx';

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

export function NewsCards({ items, onOpen }) {
  return (
    <div class="cards">
      {items.map((item, i) => (
        <button type="button" class="card" key={i} onClick={() => onOpen(item)}>
          <span class="card-head">
            <TagBadge item={item} />
            <span class="card-date">{formatDate(item.date, true)}</span>
          </span>
          <span class="card-title">{localized(item.title)}</span>
          <span class="card-summary">{cardSummary(localized(item.body))}</span>
          <span class="card-more">{translate('news.read_more')} →</span>
        </button>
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
        <span class="article-date">{formatDate(item.date, false)}</span>
      </div>
      <h2 class="article-title">{localized(item.title)}</h2>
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
