// The files under a chat message and the copy and quote buttons every shown message carries.

import { pageAssetUrl } from '../../bridge';
import type { TemplateId } from '../../experts/types';
import { officeFileIcon } from '../../reply';
import { copyMessage, quoteMessage } from '../messageActions';
import type { PageAttachment, PageMessage } from '../../types/messages';
import { openChatAttachment, quoteRoleLabel, revealChatAttachment } from './actions';
import { shortSourceLine } from '../../channels/labels';

function FolderButton(props: { expertId: string; attachmentId: string }) {
  return (
    <button
      type="button"
      className="icon-button folder-button"
      title="打开所在文件夹"
      aria-label="打开所在文件夹"
      onClick={() => void revealChatAttachment(props.expertId, props.attachmentId)}
    >
      <svg className="icon" width="14" height="14" viewBox="0 0 14 14" aria-hidden="true" focusable="false">
        <path d="M1.5 3.5a1 1 0 0 1 1-1h3l1.2 1.4h4.8a1 1 0 0 1 1 1v6.1a1 1 0 0 1-1 1h-9a1 1 0 0 1-1-1z" fill="none" stroke="currentColor" strokeWidth="1.2" />
      </svg>
    </button>
  );
}

function MediaItem(props: { expertId: string; attachment: PageAttachment }) {
  const { expertId, attachment } = props;
  const open = () => void openChatAttachment(expertId, attachment);
  if (attachment.kind === 'image') {
    return (
      <li className="media-image">
        <button type="button" className="media-open" title="打开原图" onClick={open}>
          <img src={pageAssetUrl(attachment.path)} alt={attachment.name} loading="lazy" />
          <span className="media-name">{attachment.name}</span>
        </button>
        <FolderButton expertId={expertId} attachmentId={attachment.id} />
      </li>
    );
  }
  if (attachment.kind === 'video') {
    return (
      <li className="media-video">
        <video controls preload="metadata" src={pageAssetUrl(attachment.path)} />
        <div className="media-footer">
          <span className="media-name">{attachment.name}</span>
          <FolderButton expertId={expertId} attachmentId={attachment.id} />
        </div>
      </li>
    );
  }
  const icon = officeFileIcon(attachment.name);
  return (
    <li className="media-file">
      <button type="button" className="media-open" title="打开文件" onClick={open}>
        {icon ? (
          <img className="file-type-icon" src={icon} alt="" aria-hidden="true" />
        ) : (
          <span className="file-icon document" aria-hidden="true">
            <svg className="icon" width="14" height="14" viewBox="0 0 14 14" focusable="false">
              <path d="M3.5 1.5h4.5l3 3v8h-7.5z M8 1.5v3h3" fill="none" stroke="currentColor" strokeWidth="1.2" />
            </svg>
          </span>
        )}
        <span className="media-name">{attachment.name}</span>
      </button>
      <FolderButton expertId={expertId} attachmentId={attachment.id} />
    </li>
  );
}

export function MessageMedia(props: { expertId: string; attachments: readonly PageAttachment[] }) {
  if (props.attachments.length === 0) return null;
  return (
    <ul className="visual-message-media">
      {props.attachments.map((attachment) => (
        <MediaItem key={attachment.id} expertId={props.expertId} attachment={attachment} />
      ))}
    </ul>
  );
}

export function MessageActions(props: { message: PageMessage; template: TemplateId; copied: boolean }) {
  const { message } = props;
  return (
    <span className="message-actions">
      <button type="button" title="复制" onClick={() => void copyMessage(message.id, message.role === 'user' ? shortSourceLine(message.content) : message.content, message.attachments)}>
        {props.copied ? '已复制' : '复制'}
      </button>
      <button
        type="button"
        title="引用"
        onClick={() =>
          quoteMessage(message.id, quoteRoleLabel(message.role, props.template), message.content, message.attachments)
        }
      >
        引用
      </button>
    </span>
  );
}
