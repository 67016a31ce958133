import { useEffect, useRef, useState, type DragEvent, type KeyboardEvent } from 'react';
import { pageAssetUrl, shellTakesFileDrops } from '../bridge';
import { restoreExpert } from '../experts/experts';
import type { PageExpert } from '../experts/types';
import { page, runOf, setView, type ComposerMenu, type ExecutionMode, type PageState } from '../state/pageState';
import { useStoreShallow } from '../state/store';
import {
  executionModeOf,
  setExecutionMode,
  switchesOf,
  toggleKnowledge,
  toggleOfficeFormat,
  toggleSwitch,
  type ExpertSwitchValues,
} from '../state/switches';
import { BotMenu, channelName } from './BotMenu';
import { skill } from './skills/catalogue';
import { SKILL_IDS, type SkillId } from '../types/skills';
import { composerLengthNote } from './routePrompt';
import { sendMessage, TURN_ELSEWHERE_TEXT } from './send';
import { droppedFiles, pasteIntoComposer, pickFiles, stageFiles, unstageAttachment, watchFileDrops } from './staging';
import type { PageAttachment } from '../types/messages';

export const EXECUTION_MODES: Array<{ mode: ExecutionMode; label: string; description: string }> = [
  { mode: 'auto', label: '自动执行', description: '已授权工具直接执行，不再重复确认' },
  { mode: 'confirm', label: '执行前确认', description: '每次调用工具前都需要你确认' },
  { mode: 'answer', label: '仅回答', description: '只提供回答，不调用任何工具' },
];

const PLACEHOLDERS: Partial<Record<PageExpert['templateId'], string>> = {
  visual: '描述主图、详情图或改图要求',
  legal: '描述合同、合规、知识产权或经营风险问题',
  finance: '咨询成本、利润、对账、税务或财务文档任务',
  manager: '咨询平台规则、店铺经营、履约或风险问题',
  copywriter: '描述短视频分镜、直播话术或文案审改任务',
};

const FILE_TYPES = '.png,.jpg,.jpeg,.webp,.pdf,.docx,.xlsx,.xls,.csv,.txt,.md,.mp4,.mov,.webm';

const SKILL_KEYS = [
  'search', 'shortVideo', 'videoReverse', 'productImages', 'descriptionImages', 'poster', 'video',
  'shortVideoScript', 'liveScript', 'xiaohongshu', 'hotTopics', 'office', 'presentation', 'pdf',
];

function knowledgeLabel(expert: PageExpert, on: boolean): string {
  if (expert.templateId === 'legal' && on) return '法律知识库';
  if (expert.templateId === 'finance' && on) return '财务知识库';
  if (expert.templateId === 'manager' && on) return '经营知识库';
  if (expert.templateId === 'copywriter') return '创作样本库';
  return '知识库';
}

function SwitchRow(props: { label: string; detail: string; on: boolean; onToggle: () => void }) {
  return (
    <button type="button" className={'capability-row' + (props.on ? ' selected' : '')} onClick={props.onToggle}>
      <span>
        <strong>{props.label}</strong>
        <span>{props.on ? props.detail : '已停用'}</span>
      </span>
      <span className={'switch' + (props.on ? ' on' : '')} aria-hidden="true" />
    </button>
  );
}

function MenuHead(props: { title: string; subtitle: string }) {
  return (
    <div className="menu-head">
      <div>
        <strong>{props.title}</strong>
        <span>{props.subtitle}</span>
      </div>
      <button type="button" title="关闭" aria-label="关闭" onClick={() => page.set({ composerMenu: null })}>
        ×
      </button>
    </div>
  );
}

function SkillsMenu(props: { expert: PageExpert; switches: ExpertSwitchValues }) {
  const { expert, switches: s } = props;
  const t = expert.templateId;
  const row = (key: string, label: string, detail: string) => (
    <SwitchRow key={key} label={label} detail={detail} on={s[key] === true} onToggle={() => toggleSwitch(key)} />
  );
  // A skill of the catalogue, shown with its own name and description.
  const skillRow = (key: string, id: SkillId) => row(key, skill(id).name, `已启用 · ${skill(id).description ?? ''}`);
  return (
    <div className="composer-menu skills-menu" role="dialog" aria-label="技能">
      <MenuHead title="技能" subtitle={`${expert.name}可调用的通用与专用能力`} />
      <div className="menu-section">
        <strong>通用技能</strong>
        <span>按当前员工授权使用的共享能力</span>
      </div>
      {t !== 'copywriter' && row('search', 'Nuvra网络搜索', '已启用 · Nuvra账号鉴权')}
      {(t === 'visual' || t === 'manager' || t === 'copywriter') && row('shortVideo', '短视频抓取', '已启用 · 支持抖音与小红书')}
      {(t === 'visual' || t === 'manager' || t === 'copywriter') && row('videoReverse', '视频反推分析', '已启用 · 调用Nuvra画布')}
      <div className="menu-section">
        <strong>专用技能</strong>
        <span>仅服务当前岗位的专业能力</span>
      </div>
      {t === 'visual' && (
        <>
          {skillRow('productImages', SKILL_IDS.productImage)}
          {skillRow('descriptionImages', SKILL_IDS.descriptionImages)}
          {skillRow('poster', SKILL_IDS.poster)}
          {skillRow('video', SKILL_IDS.video)}
        </>
      )}
      {t === 'copywriter' && (
        <>
          {row('shortVideoScript', 'Nuvra短视频文案', '已启用 · 钩子、分镜与质量检查')}
          {row('liveScript', 'Nuvra直播话术', '已启用 · 平播、微憋单与硬憋单')}
          {row('xiaohongshu', 'Nuvra小红书图文', '已启用 · 文案、3-7图编排、风格与去AI味')}
          {skillRow('hotTopics', SKILL_IDS.hotTopics)}
        </>
      )}
      {t === 'document' && (
        <>
          <div className="capability-row selected static">
            <span>
              <strong>Nuvra PPT 内容策划与商业文案</strong>
              <span>已启用 · 自动负责框架、故事线与逐页文案</span>
            </span>
          </div>
          {row('office', 'Nuvra Office 文档处理', '已启用 · Word 与 Excel')}
          {row('presentation', 'Nuvra PPT 制作', '已启用 · 原生可编辑 PPTX、模板化设计与校验')}
          {row('pdf', 'Nuvra PDF 处理', '已启用 · 读取、合并、拆分与旋转')}
        </>
      )}
      {(t === 'legal' || t === 'finance') && <p className="menu-note">当前员工暂无专用技能</p>}
    </div>
  );
}

function ToolsMenu(props: { expert: PageExpert; switches: ExpertSwitchValues }) {
  const s = props.switches;
  return (
    <div className="composer-menu tools-menu" role="dialog" aria-label="可用工具">
      <MenuHead title="可用工具" subtitle="控制当前员工可调用的文件工具" />
      <SwitchRow label="Word 文档" detail="生成排版完整的 DOCX 文件" on={s.docx} onToggle={() => toggleOfficeFormat('docx')} />
      <SwitchRow
        label="Excel 表格"
        detail={props.expert.templateId === 'finance' ? '生成对账、测算、台账或分析 XLSX' : '生成结构化数据与业务表格 XLSX'}
        on={s.xlsx}
        onToggle={() => toggleOfficeFormat('xlsx')}
      />
      <SwitchRow label="删除本地文件" detail="同步清理本地、文件库与关联云端资产" on={s.deleteFiles === true} onToggle={() => toggleSwitch('deleteFiles')} />
      <p className="menu-note">生成文件保存在本地工作区，并自动进入文件库。</p>
    </div>
  );
}

const KNOWLEDGE_ROWS: Partial<Record<PageExpert['templateId'], [string, string, string]>> = {
  legal: ['法律知识库', '已连接 · 法律咨询时自动检索', '已停用 · 不会检索正式法律资料'],
  manager: ['经营知识库', '已连接 · 分析时按需检索规则与运营知识', '已停用 · 不会检索经营知识'],
  finance: ['财务知识库', '已连接 · 财务咨询时自动检索', '已停用 · 不会检索正式财务资料'],
  copywriter: ['短视频脚本库 + 直播话术库', '已连接 · 两项技能分别调用，互不串库', '已停用 · 两项创作样本库均不检索'],
};

function KnowledgeMenu(props: { expert: PageExpert; on: boolean }) {
  const { on } = props;
  const row = KNOWLEDGE_ROWS[props.expert.templateId];
  return (
    <div className="composer-menu knowledge-menu" role="dialog" aria-label="员工知识库">
      <MenuHead title="员工知识库" subtitle="每个员工只使用对应的专业知识" />
      {row ? (
        <button type="button" className={'capability-row' + (on ? ' selected' : '')} onClick={toggleKnowledge}>
          <span>
            <strong>{row[0]}</strong>
            <span>{on ? row[1] : row[2]}</span>
          </span>
          <span className={'switch' + (on ? ' on' : '')} aria-hidden="true" />
        </button>
      ) : (
        <p className="menu-note">当前员工尚未绑定专属知识库。</p>
      )}
      <button
        type="button"
        onClick={() => {
          page.set({ composerMenu: null });
          setView('knowledge');
        }}
      >
        管理知识库
      </button>
    </div>
  );
}

function StagedAttachment(props: { attachment: PageAttachment; disabled: boolean }) {
  const { attachment } = props;
  const remove = (
    <button
      type="button"
      title="移除附件"
      aria-label="移除附件"
      disabled={props.disabled}
      onClick={() => unstageAttachment(attachment.path)}
    >
      ×
    </button>
  );
  if (attachment.kind === 'image') {
    return (
      <span className="attachment-thumb" data-testid="staged-attachment" title={attachment.name}>
        <img src={pageAssetUrl(attachment.path)} alt={attachment.name} />
        {remove}
      </span>
    );
  }
  const icon = attachment.name.toLowerCase().endsWith('.xlsx') ? 'sheet' : attachment.kind === 'video' ? 'video' : 'document';
  return (
    <span className="attachment-tile" data-testid="staged-attachment">
      <span className={'library-icon attachment-icon ' + icon} aria-hidden="true">
        {icon === 'sheet' ? '表' : icon === 'video' ? '▶' : '文'}
      </span>
      <span className="attachment-name">{attachment.name}</span>
      {remove}
    </span>
  );
}

// What the composer of one expert shows; the roster, the account and the dialogs are not in it.
function composerSlice(state: PageState, expertId: string) {
  return {
    run: runOf(state, expertId),
    elsewhere: state.turnsElsewhere[expertId] === true,
    composerText: state.composerText,
    attachments: state.attachments,
    quote: state.quote,
    dragActive: state.dragActive,
    staging: state.staging,
    view: state.view,
    composerMenu: state.composerMenu,
    modeMenuOpen: state.modeMenuOpen,
    executionMode: executionModeOf(state, expertId),
    binding: state.channelBindings.find((item) => item.expertId === expertId),
  };
}

export function Composer(props: { expert: PageExpert }) {
  const { expert } = props;
  const state = useStoreShallow(page, (s) => composerSlice(s, expert.id));
  const switches = useStoreShallow(page, (s) => switchesOf(s, expert.id));
  const { run, binding } = state;
  const composing = useRef(false);
  const fileInput = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [hasText, setHasText] = useState(state.composerText.trim() !== '');
  const stagedCount = state.attachments.length;

  // The shell's file drops, renewed with the view, the shown expert and the staged count.
  useEffect(() => {
    if (!shellTakesFileDrops()) return undefined;
    let stop: (() => Promise<void>) | null = null;
    let ended = false;
    void watchFileDrops(() => box.current?.getBoundingClientRect() ?? null).then((unsubscribe) => {
      if (ended) void unsubscribe?.();
      else stop = unsubscribe;
    });
    return () => {
      ended = true;
      void stop?.();
    };
  }, [state.view, expert.id, stagedCount]);

  // The page's own drag events: in a browser they stage the files as the picker does; in the desktop
  // window the shell's drop events do, and a drop here only clears the mark.
  const onDrop = (event: DragEvent<HTMLDivElement>) => {
    event.preventDefault();
    page.set({ dragActive: false });
    if (shellTakesFileDrops()) return;
    const { files, folders } = droppedFiles(event.dataTransfer);
    void stageFiles(files, undefined, (file) => folders.has(file));
  };
  const dragHandlers = {
    onDragEnter: (event: DragEvent<HTMLDivElement>) => {
      if (!shellTakesFileDrops()) {
        event.preventDefault();
        page.set({ dragActive: true });
      }
    },
    onDragOver: (event: DragEvent<HTMLDivElement>) => event.preventDefault(),
    onDragLeave: (event: DragEvent<HTMLDivElement>) => {
      if (!shellTakesFileDrops() && !event.currentTarget.contains(event.relatedTarget as Node | null)) page.set({ dragActive: false });
    },
    onDrop,
  };

  if (expert.lifecycle === 'archived') {
    return (
      <div className="archived-notice" data-testid="archived-notice">
        <strong>该员工已归档</strong>
        <span>历史对话仅供查看，恢复员工后可以继续发送消息。</span>
        <button type="button" onClick={() => void restoreExpert(expert)}>
          恢复员工
        </button>
      </div>
    );
  }

  const lengthNote = composerLengthNote(expert, state.composerText, state.quote, state.attachments);
  const idle = !run.busy && run.runState === 'idle' && !state.elsewhere;
  const sendable = idle && (state.composerText.trim() !== '' || state.attachments.length > 0 || state.quote !== null);
  const toggleMenu = (menu: ComposerMenu) => page.set({ composerMenu: state.composerMenu === menu ? null : menu });
  const skillsOn = SKILL_KEYS.some((key) => switches[key] === true);
  const toolCount = [switches.docx, switches.xlsx, switches.deleteFiles === true].filter(Boolean).length;
  const sendTitle =
    expert.templateId === 'visual' && run.runState === 'preview'
      ? '正在检查'
      : expert.templateId === 'visual' && run.runState === 'running'
        ? '正在执行'
        : run.busy || state.elsewhere
          ? '正在回复'
          : '发送';

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey) return;
    if (composing.current || event.nativeEvent.isComposing || event.keyCode === 229) return;
    event.preventDefault();
    if (sendable) void sendMessage();
  };

  return (
    <div className="composer-area">
      {state.elsewhere && (
        <p className="composer-note" data-testid="turn-elsewhere">
          {TURN_ELSEWHERE_TEXT}
        </p>
      )}
      <div
        ref={box}
        className={'composer-box' + (state.dragActive ? ' drag-active' : '')}
        data-testid="composer"
        {...dragHandlers}
      >
        <div className="composer-drop-overlay" aria-hidden={!state.dragActive}>
          <strong>松开发送给当前员工</strong>
          <span>图片、文档、表格、PDF、文本或视频</span>
        </div>
        {state.composerMenu === 'skills' && <SkillsMenu expert={expert} switches={switches} />}
        {state.composerMenu === 'tools' && <ToolsMenu expert={expert} switches={switches} />}
        {state.composerMenu === 'knowledge' && <KnowledgeMenu expert={expert} on={switches.knowledge} />}
        {state.composerMenu === 'bot' && <BotMenu expert={expert} onClose={() => page.set({ composerMenu: null })} />}
        {state.quote && (
          <div className="quote-chip">
            <span>
              {state.quote.roleLabel}：
              {state.quote.content || state.quote.attachments.map((attachment) => attachment.name).join('、')}
            </span>
            <button type="button" title="取消引用" aria-label="取消引用" onClick={() => page.set({ quote: null })}>
              ×
            </button>
          </div>
        )}
        {state.attachments.length > 0 && (
          <div className="composer-attachments">
            {state.attachments.map((attachment) => (
              <StagedAttachment key={attachment.path} attachment={attachment} disabled={!idle} />
            ))}
          </div>
        )}
        <input
          ref={fileInput}
          type="file"
          multiple
          accept={FILE_TYPES}
          hidden
          data-testid="file-picker"
          onChange={(event) => {
            const files = Array.from(event.currentTarget.files ?? []);
            event.currentTarget.value = '';
            void stageFiles(files);
          }}
        />
        <textarea
          aria-label="消息内容"
          placeholder={PLACEHOLDERS[expert.templateId] ?? '输入消息，输入 @ 选择员工，/ 选择工具'}
          value={state.composerText}
          onChange={(event) => {
            page.set({ composerText: event.target.value });
            if (!composing.current) setHasText(event.target.value.trim() !== '');
          }}
          onCompositionStart={() => {
            composing.current = true;
          }}
          onCompositionEnd={(event) => {
            composing.current = false;
            page.set({ composerText: event.currentTarget.value });
            setHasText(event.currentTarget.value.trim() !== '');
          }}
          onKeyDown={onKeyDown}
          onPaste={(event) => {
            const staging = pasteIntoComposer(event);
            if (staging) setHasText(page.get().composerText.trim() !== '');
          }}
          data-testid="composer-input"
          data-has-text={hasText ? 'true' : 'false'}
        />
        <div className="composer-toolbar">
          <button type="button" className={state.composerMenu === 'skills' || skillsOn ? 'active' : ''} onClick={() => toggleMenu('skills')}>
            技能
          </button>
          <button type="button" className={state.composerMenu === 'tools' || toolCount > 0 ? 'active' : ''} onClick={() => toggleMenu('tools')}>
            {toolCount > 0 ? `工具 ${toolCount}` : '工具'}
          </button>
          <button
            type="button"
            title="添加附件"
            className={stagedCount > 0 ? 'active' : ''}
            disabled={state.staging}
            onClick={() => pickFiles(() => fileInput.current?.click())}
          >
            {state.staging ? '处理中' : stagedCount > 0 ? `附件 ${stagedCount}` : '附件'}
          </button>
          <button
            type="button"
            className={state.composerMenu === 'knowledge' || switches.knowledge ? 'active' : ''}
            onClick={() => toggleMenu('knowledge')}
          >
            {knowledgeLabel(expert, switches.knowledge)}
          </button>
          <button type="button" className={state.composerMenu === 'bot' || binding ? 'active' : ''} onClick={() => toggleMenu('bot')}>
            {binding ? (channelName(binding.channel) ?? '渠道机器人') : '连接应用'}
          </button>
          <span className="send-area">
            <span className="mode-wrap">
              <button
                type="button"
                className={'mode-button' + (state.modeMenuOpen ? ' active' : '')}
                onClick={() => page.set({ modeMenuOpen: !state.modeMenuOpen })}
              >
                {EXECUTION_MODES.find((item) => item.mode === state.executionMode)?.label}
              </button>
              {state.modeMenuOpen && (
                <div className="mode-menu" role="menu">
                  <div className="menu-head">
                    <div>
                      <strong>执行模式</strong>
                      <span>控制当前员工的工具权限</span>
                    </div>
                  </div>
                  {EXECUTION_MODES.map((item) => (
                    <button
                      type="button"
                      role="menuitemradio"
                      aria-checked={item.mode === state.executionMode}
                      key={item.mode}
                      className={'mode-option' + (item.mode === state.executionMode ? ' selected' : '')}
                      onClick={() => setExecutionMode(item.mode)}
                    >
                      <strong>{item.label}</strong>
                      <span>{item.description}</span>
                    </button>
                  ))}
                </div>
              )}
            </span>
            <button
              type="button"
              className="send-button"
              title={sendTitle}
              aria-label={sendTitle}
              disabled={!sendable}
              onClick={() => void sendMessage()}
              data-testid="send-button"
            >
              ↑
            </button>
          </span>
        </div>
      </div>
      {lengthNote && (
        <p className="composer-length-note" role="status" data-testid="composer-length-note">
          {lengthNote}
        </p>
      )}
    </div>
  );
}
