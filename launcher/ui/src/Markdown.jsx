// Renders a news body or release notes (the dialect of markdown.js), up to the drawing budget
// (clipMarkdown): a longer text ends with the cut mark. Links open through `open` (the launcher's
// external opener) and never navigate the page.

import { useMemo } from 'preact/hooks';
import { DRAWN, clipMarkdown, parseMarkdown } from './markdown.js';

function lines(text, key) {
  const parts = text.split('\n');
  const out = [];
  parts.forEach((part, i) => {
    if (i > 0) out.push(<br key={`${key}-br${i}`} />);
    if (part !== '') out.push(part);
  });
  return out;
}

function nodes(list, open, key) {
  return list.map((n, i) => {
    const k = `${key}-${i}`;
    if (n.type === 'bold') return <strong key={k}>{nodes(n.children, open, k)}</strong>;
    if (n.type === 'link') {
      const onClick = (e) => {
        e.preventDefault();
        e.stopPropagation();
        open(n.url);
      };
      return (
        <a key={k} href={n.url} title={n.url} onClick={onClick}>
          {n.label}
        </a>
      );
    }
    return lines(n.text, k);
  });
}

export function Markdown({ text, open, class: cls }) {
  // The page draws itself again at every progress record: the text is read once.
  const { paragraphs } = useMemo(() => clipMarkdown(parseMarkdown(text, DRAWN), DRAWN), [text]);
  return (
    <div class={cls ? `md ${cls}` : 'md'}>
      {paragraphs.map((p, i) => (
        <p key={i} class="selectable">
          {nodes(p, open, String(i))}
        </p>
      ))}
    </div>
  );
}
