// A reply shown as titled sections: source lists, collapsible result blocks, and copyable sections
// whose lines are drawn as tables, rules and classed lines with bold runs and web links.

import { Fragment, useEffect, useRef, useState } from 'react';
import { replySections, sourceCards, type ReplySection } from './replyText';
import {
  COLLAPSIBLE_SECTION_TITLES,
  SOURCE_SECTION_TITLES,
  TALENT_SECTION_TITLES,
  inlinePieces,
  replyBlocks,
  sectionCopyText,
  type ReplyBlock,
} from './structured';

const COPIED_MARK_MS = 1500;
const TALENT_ROWS_SHOWN = 5;

export interface StructuredReplyProps {
  text: string;
  /** Opens a web address outside the page (the system browser in the desktop shell). */
  onOpenUrl: (url: string) => void;
  /** Writes a section's text to the clipboard; a failure leaves the button as it was. */
  onCopy?: (text: string) => Promise<void>;
}

function defaultCopy(text: string): Promise<void> {
  return navigator.clipboard.writeText(text);
}

function Inline({ text, onOpenUrl }: { text: string; onOpenUrl: (url: string) => void }) {
  return (
    <>
      {inlinePieces(text).map((piece, index) => {
        switch (piece.kind) {
          case 'break':
            return <br key={index} />;
          case 'bold':
            return <strong key={index}>{piece.text}</strong>;
          case 'link':
            return (
              <button
                key={index}
                type="button"
                className="inline-source-link"
                title={piece.url}
                onClick={() => onOpenUrl(piece.url)}
              >
                {piece.text}
              </button>
            );
          default:
            return <Fragment key={index}>{piece.text}</Fragment>;
        }
      })}
    </>
  );
}

function Table({
  block,
  limitRows,
  onOpenUrl,
}: {
  block: Extract<ReplyBlock, { kind: 'table' }>;
  limitRows: boolean;
  onOpenUrl: (url: string) => void;
}) {
  const folded = limitRows && block.rows.length > TALENT_ROWS_SHOWN;
  const shown = folded ? block.rows.slice(0, TALENT_ROWS_SHOWN) : block.rows;
  const rest = folded ? block.rows.slice(TALENT_ROWS_SHOWN) : [];
  const body = (rows: string[][]) =>
    rows.map((row, r) => (
      <tr key={r}>
        {row.map((cell, c) => (
          <td key={c}>
            <Inline text={cell} onOpenUrl={onOpenUrl} />
          </td>
        ))}
      </tr>
    ));
  const head = (
    <thead>
      <tr>
        {block.header.map((cell, c) => (
          <th key={c}>
            <Inline text={cell} onOpenUrl={onOpenUrl} />
          </th>
        ))}
      </tr>
    </thead>
  );
  return (
    <div className="reply-table-wrap">
      <table className="reply-table">
        {head}
        <tbody>{body(shown)}</tbody>
      </table>
      {rest.length > 0 && (
        <details className="reply-collapsible">
          <summary>{'查看其余 ' + rest.length + ' 条'}</summary>
          <table className="reply-table">
            {head}
            <tbody>{body(rest)}</tbody>
          </table>
        </details>
      )}
    </div>
  );
}

function SectionLines({ section, onOpenUrl }: { section: ReplySection; onOpenUrl: (url: string) => void }) {
  const limitRows = TALENT_SECTION_TITLES.includes(section.title);
  return (
    <>
      {replyBlocks(section.lines).map((block, index) => {
        switch (block.kind) {
          case 'table':
            return <Table key={index} block={block} limitRows={limitRows} onOpenUrl={onOpenUrl} />;
          case 'rule':
            return <hr key={index} />;
          case 'break':
            return <br key={index} />;
          default:
            return (
              <div key={index} className={block.className}>
                <Inline text={block.text} onOpenUrl={onOpenUrl} />
              </div>
            );
        }
      })}
    </>
  );
}

function SourceSection({ section, onOpenUrl }: { section: ReplySection; onOpenUrl: (url: string) => void }) {
  return (
    <section className="reply-section source-section">
      <div className="reply-section-head">
        <span>{section.title}</span>
      </div>
      <ul className="source-list">
        {sourceCards(section.lines).map((card, index) => (
          <li key={index} className="source-row">
            <span className="source-refs">{card.references.join(' · ')}</span>
            <span className="source-text">
              <strong>{card.title}</strong>
              {card.publisher && <span>{card.publisher}</span>}
            </span>
            {card.url && (
              <button type="button" title={card.url} onClick={() => onOpenUrl(card.url)}>
                打开来源
              </button>
            )}
          </li>
        ))}
      </ul>
    </section>
  );
}

function CopySection({
  section,
  onOpenUrl,
  onCopy,
}: {
  section: ReplySection;
  onOpenUrl: (url: string) => void;
  onCopy: (text: string) => Promise<void>;
}) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    onCopy(sectionCopyText(section)).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), COPIED_MARK_MS);
      },
      () => undefined,
    );
  };
  const contract = section.title === '合同正文';
  return (
    <section className={'reply-section' + (contract ? ' contract-section' : '')}>
      <div className="reply-section-head">
        <span>{section.title}</span>
        <button type="button" title={'复制' + section.title} onClick={copy}>
          {copied ? '已复制' : '复制'}
        </button>
      </div>
      <SectionLines section={section} onOpenUrl={onOpenUrl} />
    </section>
  );
}

export function StructuredReply({ text, onOpenUrl, onCopy = defaultCopy }: StructuredReplyProps) {
  return (
    <div className="structured-reply">
      {replySections(text).map((section, index) => {
        if (SOURCE_SECTION_TITLES.includes(section.title)) {
          return <SourceSection key={index} section={section} onOpenUrl={onOpenUrl} />;
        }
        if (COLLAPSIBLE_SECTION_TITLES.includes(section.title)) {
          return (
            <details key={index} className="reply-section reply-collapsible" open>
              <summary>{section.title}</summary>
              <SectionLines section={section} onOpenUrl={onOpenUrl} />
            </details>
          );
        }
        return <CopySection key={index} section={section} onOpenUrl={onOpenUrl} onCopy={onCopy} />;
      })}
    </div>
  );
}
