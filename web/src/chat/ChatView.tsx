import { useEffect, useRef, useState } from 'react';
import { accountDisplayName } from '../account/texts';
import { isDesktopShell, openExternalUrl } from '../bridge';
import { ExpertAvatar } from '../experts/Avatar';
import { StructuredReply, hasStructuredSections } from '../reply';
import type { PageExpert } from '../experts/types';
import { page, runOf } from '../state/pageState';
import { useStore } from '../state/store';
import { Composer } from './Composer';
import { clearFoldTimers } from './cards/registers';
import { MessageActions, MessageMedia } from './cards/MessageMedia';
import { TranscriptCards } from './cards/TranscriptCards';
import { keepInView } from './keepInView';
import type { PageMessage } from '../types/messages';

function userInitial(): string {
  const account = page.get().account;
  const name = (account ? accountDisplayName(account) : 'Nuvra用户').trim();
  return name ? Array.from(name)[0]!.toUpperCase() : '用';
}

// Links in a reply open in the system's browser.
function openReplyLink(url: string): void {
  if (isDesktopShell()) void openExternalUrl(url).catch(() => undefined);
  else window.open(url, '_blank', 'noopener');
}

function timeText(ms: number | undefined): string {
  if (!ms) return '';
  return new Date(ms).toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
}

// Legal, finance and copywriter replies are always drawn as sections; others when their text has them.
function showsStructured(expert: Pick<PageExpert, 'templateId'>, text: string): boolean {
  const template = expert.templateId;
  return template === 'legal' || template === 'finance' || template === 'copywriter' || hasStructuredSections(text);
}

function MessageView(props: { message: PageMessage; expert: PageExpert }) {
  const { message, expert } = props;
  const copied = useStore(page, (state) => state.copiedMessageId === message.id);
  const media = <MessageMedia expertId={expert.id} attachments={message.attachments} />;
  const actions = <MessageActions message={message} template={expert.templateId} copied={copied} />;
  if (message.role === 'user') {
    return (
      <div className="message-row user">
        <div className="user-prompt" tabIndex={0} data-testid="user-message">
          <p className="message-text">{message.content}</p>
          {media}
          <time className="message-time">{timeText(message.createdAtMs)}</time>
          {actions}
          <span className="message-avatar" aria-hidden="true">
            {userInitial()}
          </span>
        </div>
      </div>
    );
  }
  const structured = showsStructured(expert, message.content);
  return (
    <div className="message-row assistant">
      <div
        className={structured ? 'assistant-message expert-message legal-message' : 'expert-message'}
        tabIndex={0}
        data-testid="assistant-message"
      >
        <ExpertAvatar src={expert.avatar} fallback={expert.avatarFallback} className="message-avatar" />
        {structured ? (
          <StructuredReply text={message.content} onOpenUrl={openReplyLink} />
        ) : (
          <p className="message-text">{message.content}</p>
        )}
        {media}
        <time className="message-time">{timeText(message.createdAtMs)}</time>
        {actions}
      </div>
    </div>
  );
}

const JUMP_DISTANCE_PX = 96;

function distanceFromEnd(element: HTMLElement): number {
  return element.scrollHeight - element.scrollTop - element.clientHeight;
}

export function ChatView(props: { expert: PageExpert }) {
  const { expert } = props;
  const messages = useStore(page, (state) => state.messages);
  const run = useStore(page, (state) => runOf(state, expert.id));
  const stream = useRef<HTMLDivElement>(null);
  const [farFromEnd, setFarFromEnd] = useState(false);
  const shown = messages.filter((message) => message.display !== false);
  const lastUser = [...shown].reverse().find((message) => message.role === 'user');

  const opened = useStore(page, (state) => state.openedExpertId === expert.id);
  const cardCount = useStore(page, (state) => (state.cards.tasks[expert.id]?.length ?? 0) + (state.cards.legal[expert.id]?.length ?? 0));

  useEffect(() => clearFoldTimers, []);

  // A new error line is brought into view: it lands at the end of the list, below what was shown, and stays
  // in view while the cards and messages above it settle, until the seller scrolls.
  const errorLine = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    const line = errorLine.current;
    const list = stream.current;
    if (!run.error || !line || !list) return undefined;
    return keepInView(line, list);
  }, [run.error]);

  useEffect(() => {
    const element = stream.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, [shown.length, expert.id]);

  // Once the conversation has opened, the list starts at its newest message.
  useEffect(() => {
    if (!opened) return undefined;
    const frame = requestAnimationFrame(() => {
      const element = stream.current;
      if (element) element.scrollTop = element.scrollHeight;
      setFarFromEnd(false);
    });
    return () => cancelAnimationFrame(frame);
  }, [opened, expert.id]);

  // What the list holds changed: whether the jump button shows is checked again on the next frame.
  useEffect(() => {
    const frame = requestAnimationFrame(() => {
      const element = stream.current;
      if (element) setFarFromEnd(distanceFromEnd(element) > JUMP_DISTANCE_PX);
    });
    return () => cancelAnimationFrame(frame);
  }, [expert.id, messages.length, cardCount]);

  return (
    <section className="chat-view">
      <div
        className="message-stream"
        ref={stream}
        data-testid="message-stream"
        onScroll={(event) => setFarFromEnd(distanceFromEnd(event.currentTarget) > JUMP_DISTANCE_PX)}
      >
        <div className="expert-intro">
          <ExpertAvatar src={expert.avatar} fallback={expert.avatarFallback} className="intro-avatar" size={46} />
          <p>{expert.description}</p>
        </div>
        {shown.map((message) => (
          <div key={message.id} className="message-group">
            <MessageView message={message} expert={expert} />
            {message.role === 'user' && (
              <TranscriptCards expert={expert} messageId={message.id} lastUserMessage={message === lastUser} />
            )}
          </div>
        ))}
        {run.busy && <div className="pending-bubble">正在思考...</div>}
        {run.error && (
          <p ref={errorLine} className="chat-error" role="alert" data-testid="turn-error">
            {run.error}
          </p>
        )}
      </div>
      {farFromEnd && (
        <button
          type="button"
          className="scroll-latest"
          title="回到最新消息" aria-label="回到最新消息"
          onClick={() => stream.current?.scrollTo({ top: stream.current.scrollHeight, behavior: 'smooth' })}
        >
          ↓
        </button>
      )}
      <Composer expert={expert} />
    </section>
  );
}
