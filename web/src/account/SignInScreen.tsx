import { useState, type FormEvent } from 'react';
import { opensInBrowser } from '../bridge';
import { page } from '../state/pageState';
import { useStore } from '../state/store';
import { AGREEMENT_SECTIONS, AGREEMENT_TITLE } from './agreement';
import { cancelBrowserSignIn, confirmPendingHandoff, dismissPendingHandoff, signInWithBrowser, signInWithPassword } from './session';
import { CREDENTIAL_STORE_NOTE, FORGOT_PASSWORD_TEXT } from './texts';

function AgreementBlock(props: { accepted: boolean; onAccepted: (value: boolean) => void; busy: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="agreement-consent">
      <label>
        <input
          type="checkbox"
          checked={props.accepted}
          disabled={props.busy}
          onChange={(event) => props.onAccepted(event.target.checked)}
          data-testid="agreement-check"
        />
        <span>我已阅读并同意</span>
      </label>
      <button type="button" className="link-button" onClick={() => setOpen(!open)}>
        《Nuvra AI 用户协议与隐私政策》
      </button>
      {open && (
        <div className="agreement-details">
          <h3>{AGREEMENT_TITLE}</h3>
          {AGREEMENT_SECTIONS.map((section) => (
            <section key={section.title}>
              <h4>{section.title}</h4>
              {section.paragraphs.map((paragraph) => (
                <p key={paragraph}>{paragraph}</p>
              ))}
            </section>
          ))}
        </div>
      )}
    </div>
  );
}

// The sign-in screen: browser face first, password face on request.
export function SignInScreen(props: { locked: boolean; onClose: () => void }) {
  const busy = useStore(page, (state) => state.authBusy);
  const error = useStore(page, (state) => state.authError);
  const browserRunning = useStore(page, (state) => state.browserSignInRunning);
  const [face, setFace] = useState<'browser' | 'password'>('browser');
  const [accepted, setAccepted] = useState(false);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [showPassword, setShowPassword] = useState(false);
  const [submitting, setSubmitting] = useState(false);

  const switchFace = (next: 'browser' | 'password') => {
    if (busy || submitting) return;
    setFace(next);
    setPassword('');
    setShowPassword(false);
    page.set({ authError: '' });
  };

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (submitting || busy || !accepted || !email.trim() || !password) return;
    setSubmitting(true);
    try {
      await signInWithPassword(email.trim(), password, accepted);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <div
      className={'login-modal' + (props.locked ? ' locked' : '')}
      role="dialog"
      aria-modal="true"
      aria-labelledby="login-title"
      data-testid="sign-in-screen"
    >
      {!props.locked && (
        <button type="button" className="modal-close" title="关闭" aria-label="关闭" onClick={props.onClose}>
          ×
        </button>
      )}
      {face === 'browser' ? (
        <div className="login-face">
          <h2 id="login-title">登录Orvane AI 账号</h2>
          <p className="login-subtitle">将在浏览器中完成登录</p>
          <AgreementBlock accepted={accepted} onAccepted={setAccepted} busy={busy} />
          {error && (
            <p className="login-note" role="alert" data-testid="login-error">
              {error}
            </p>
          )}
          {browserRunning ? (
            <>
              <p className="login-hint">
                {opensInBrowser()
                  ? '已在新标签页打开登录页面，登录完成后本页会自动继续。'
                  : '已在浏览器打开登录页面，登录完成后本窗口会自动继续。'}
              </p>
              <button type="button" className="primary" onClick={cancelBrowserSignIn}>
                取消登录
              </button>
            </>
          ) : (
            <button
              type="button"
              className="primary"
              disabled={busy || !accepted}
              onClick={() => void signInWithBrowser()}
            >
              {busy ? '正在处理' : '在浏览器中登录'}
            </button>
          )}
          <button type="button" className="link-button" onClick={() => switchFace('password')}>
            使用旧账号密码登录
          </button>
          <p className="login-hint">还没有账号？请在登录页面注册Orvane AI 账号。余额与充值统一在Orvane AI 管理。</p>
        </div>
      ) : (
        <form className="login-face" onSubmit={(event) => void submit(event)}>
          <h2 id="login-title">登录Nuvra账户</h2>
          <p className="login-subtitle">请登录后继续</p>
          <label className="field">
            <span>邮箱</span>
            <input
              type="email"
              value={email}
              placeholder="请输入Nuvra账户邮箱"
              autoComplete="username"
              onChange={(event) => setEmail(event.target.value)}
              data-testid="login-email"
            />
          </label>
          <label className="field">
            <span>密码</span>
            <span className="password-field">
              <input
                type={showPassword ? 'text' : 'password'}
                value={password}
                placeholder="请输入密码"
                autoComplete="current-password"
                onChange={(event) => setPassword(event.target.value)}
                data-testid="login-password"
              />
              <button type="button" className="link-button" onClick={() => setShowPassword(!showPassword)}>
                {showPassword ? '隐藏密码' : '显示密码'}
              </button>
            </span>
          </label>
          <AgreementBlock accepted={accepted} onAccepted={setAccepted} busy={busy} />
          {error && (
            <p className="login-note" role="alert" data-testid="login-error">
              {error}
            </p>
          )}
          <button
            type="submit"
            className="primary"
            disabled={busy || submitting || !accepted || !email.trim() || !password}
            data-testid="login-submit"
          >
            {busy ? '正在处理' : '登录'}
          </button>
          <div className="login-actions">
            <button type="button" className="link-button" onClick={() => switchFace('browser')}>
              返回浏览器登录
            </button>
            <button type="button" className="link-button" onClick={() => page.set({ authError: FORGOT_PASSWORD_TEXT })}>
              忘记密码
            </button>
          </div>
          <p className="login-hint">{CREDENTIAL_STORE_NOTE}</p>
        </form>
      )}
    </div>
  );
}

// The gate over the workspace: the session check first, then the sign-in screen.
export function AuthGate(props: { locked: boolean }) {
  const sessionChecked = useStore(page, (state) => state.sessionChecked);
  const signInOpen = useStore(page, (state) => state.signInOpen);
  if (!props.locked && !signInOpen) return null;
  const close = () => {
    cancelBrowserSignIn();
    page.set({ signInOpen: false });
  };
  return (
    <div className="modal-layer auth-gate-layer" data-testid="auth-gate">
      {sessionChecked ? (
        <SignInScreen locked={props.locked} onClose={close} />
      ) : (
        <div className="login-modal auth-session-modal" role="dialog" aria-busy="true" aria-live="polite">
          <h2>Nuvra AI</h2>
          <p>正在验证登录状态</p>
          <div className="auth-session-state">
            <span className="auth-spinner" aria-hidden="true" />
            <strong>正在恢复安全连接</strong>
            <span>连接成功后自动继续</span>
          </div>
        </div>
      )}
    </div>
  );
}

// A sign-in hand-off link that no browser sign-in of this page was waiting for: the user decides.
export function HandoffConfirm() {
  const code = useStore(page, (state) => state.pendingHandoffCode);
  const busy = useStore(page, (state) => state.authBusy);
  if (!code) return null;
  return (
    <div className="modal-layer handoff-layer" style={{ zIndex: 130 }}>
      <div className="modal-card" role="alertdialog" aria-modal="true" aria-labelledby="handoff-title" data-testid="handoff-confirm">
        <h2 id="handoff-title">确认使用登录链接登录？</h2>
        <p>有网页请求通过登录链接登录Nuvra账户，登录后将切换当前账户。如果你没有刚刚在浏览器中完成登录，请取消。</p>
        <div className="modal-actions">
          <button type="button" onClick={dismissPendingHandoff} disabled={busy}>
            取消
          </button>
          <button type="button" className="primary" onClick={() => void confirmPendingHandoff()} disabled={busy}>
            确认登录
          </button>
        </div>
      </div>
    </div>
  );
}
