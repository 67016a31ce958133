import { useState, type FormEvent } from 'react';
import { bindableExperts, deleteBinding, saveBinding, type BindingFields } from '../channels/binding';
import type { PageExpert } from '../experts/types';
import { page } from '../state/pageState';
import { useStore, useStoreShallow } from '../state/store';

export type ChannelId = 'feishu' | 'dingtalk' | 'wecom';

// The messaging channels an expert's bot can come from, with the names of their credentials.
export const CHANNELS: Array<{ id: ChannelId; name: string; idLabel: string; secretLabel: string }> = [
  { id: 'feishu', name: '飞书机器人', idLabel: 'App ID', secretLabel: 'App Secret' },
  { id: 'dingtalk', name: '钉钉机器人', idLabel: 'Client ID', secretLabel: 'Client Secret' },
  { id: 'wecom', name: '企业微信', idLabel: 'Bot ID', secretLabel: 'Secret' },
];

export function channelName(channel: string): string | undefined {
  return CHANNELS.find((item) => item.id === channel)?.name;
}

const EMPTY_FIELDS: BindingFields = { botId: '', name: '', secret: '' };

function BindingEditor(props: { expert: PageExpert; channel: ChannelId; onDone: () => void }) {
  const channel = CHANNELS.find((item) => item.id === props.channel)!;
  const [fields, setFields] = useState<BindingFields>(EMPTY_FIELDS);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const complete = fields.botId.trim() !== '' && fields.name.trim() !== '' && fields.secret.trim() !== '';
  const set = (key: keyof BindingFields) => (event: { target: { value: string } }) =>
    setFields({ ...fields, [key]: event.target.value });

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (!complete || busy) return;
    setBusy(true);
    setError('');
    const failure = await saveBinding(props.expert, channel.id, fields);
    setBusy(false);
    if (failure) setError(failure);
    else props.onDone();
  };

  return (
    <form className="bot-editor" onSubmit={(event) => void submit(event)}>
      <label className="field">
        {channel.idLabel}
        <input autoFocus value={fields.botId} onChange={set('botId')} />
      </label>
      <label className="field">
        机器人名称
        <input value={fields.name} placeholder={channel.name} onChange={set('name')} />
      </label>
      <label className="field">
        {channel.secretLabel}
        <input type="password" autoComplete="off" value={fields.secret} onChange={set('secret')} />
      </label>
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <div className="modal-actions">
        <button type="button" onClick={props.onDone}>
          取消
        </button>
        <button type="submit" className="primary" disabled={!complete || busy}>
          {busy ? '正在绑定' : '确认绑定'}
        </button>
      </div>
    </form>
  );
}

// The expert's messaging bot: its binding, or the channels to bind one. The shown expert is bound by
// default; a store-manager expert, which is never shown, can be chosen here too. Closing the menu drops
// the editor with its fields.
export function BotMenu(props: { expert: PageExpert; onClose: () => void }) {
  const targets = useStoreShallow(page, (state) => bindableExperts(state.experts, props.expert));
  const [targetId, setTargetId] = useState(props.expert.id);
  const expert = targets.find((item) => item.id === targetId) ?? props.expert;
  const binding = useStore(page, (state) => state.channelBindings.find((item) => item.expertId === expert.id));
  const [editing, setEditing] = useState<ChannelId | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');

  const unbind = async () => {
    setBusy(true);
    setError(await deleteBinding(expert));
    setBusy(false);
  };

  const choose = (id: string) => {
    setTargetId(id);
    setEditing(null);
    setError('');
  };

  let body;
  if (binding) {
    const connected = binding.status === 'connected';
    body = (
      <div className="bot-binding">
        <span>
          <strong>{channelName(binding.channel) ?? binding.channel}</strong>
          <span>
            {binding.displayName ?? ''} · {connected ? '已连接' : '未连接'}
          </span>
          {binding.lastError && <small className="bot-error">{binding.lastError}</small>}
        </span>
        <span className={'switch' + (connected ? ' on' : '')} aria-hidden="true" />
        <button type="button" disabled={busy} onClick={() => void unbind()}>
          解绑机器人
        </button>
      </div>
    );
  } else if (editing) {
    body = <BindingEditor key={expert.id + editing} expert={expert} channel={editing} onDone={() => setEditing(null)} />;
  } else {
    body = CHANNELS.map((channel) => (
      <button
        type="button"
        key={channel.id}
        className="capability-row"
        onClick={() => {
          setError('');
          setEditing(channel.id);
        }}
      >
        <span>
          <strong>{channel.name}</strong>
          <small>接收消息与任务通知</small>
        </span>
      </button>
    ));
  }

  return (
    <div className="composer-menu bot-menu" role="dialog" aria-label="渠道机器人">
      <div className="menu-head">
        <div>
          <strong>{expert.name}的渠道机器人</strong>
          <span>每名员工仅可绑定一个机器人</span>
        </div>
        <button type="button" title="关闭" aria-label="关闭" onClick={props.onClose}>
          ×
        </button>
      </div>
      {targets.length > 1 && (
        <div className="segmented bot-targets" role="radiogroup" aria-label="绑定员工">
          {targets.map((item) => (
            <button
              type="button"
              key={item.id}
              role="radio"
              aria-checked={item.id === expert.id}
              className={item.id === expert.id ? 'active' : ''}
              onClick={() => choose(item.id)}
            >
              {item.name}
            </button>
          ))}
        </div>
      )}
      {body}
      {error && (
        <p className="form-error" role="alert">
          {error}
        </p>
      )}
      <p className="menu-note">绑定后，该机器人消息只会进入当前员工的独立会话与权限链。</p>
    </div>
  );
}
