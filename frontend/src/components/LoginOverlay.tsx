import { useEffect, useRef, useState } from 'preact/hooks';

import { loginCancellable } from '../logic/accounts';
import type { Page } from '../logic/page';
import type { PageState } from '../logic/state';
import { ErrorBox } from './ErrorBox';
import { Overlay } from './Overlay';

export function LoginOverlay({ page, state, inert }: { page: Page; state: PageState; inert: boolean }) {
  // The typed values stay while the overlay is open, also after a failed login.
  const [username, setUsername] = useState(state.loginUsername);
  const [password, setPassword] = useState('');
  const busy = state.loginLoading;
  // The fields are disabled while a login runs, which drops the focus; a refusal puts it back in
  // the password field.
  const passwordField = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!busy && state.loginError && document.activeElement === document.body) passwordField.current?.focus();
  }, [busy]);
  const ready = username.trim() !== '' && password.trim() !== '';
  const submit = (event: Event) => {
    event.preventDefault();
    if (ready && !busy) void page.accounts.onLogin(username, password);
  };
  // Opened by "Add Account" over a signed-in screen, it can be left again; at the first sign-in
  // it cannot.
  const cancellable = state.accounts.length > 0;
  return (
    <Overlay
      name="login"
      titleId="login-title"
      inert={inert}
      onEscape={cancellable ? page.accounts.onCancelLogin : undefined}
    >
      <h2 class="overlay__title" id="login-title">
        Login to Kestrune
      </h2>
      <p class="overlay__text">Please log in with your Kestrune account to continue.</p>
      <form class="form" onSubmit={submit}>
        <label class="field">
          <span class="field__label">Username</span>
          <input
            class="input"
            type="text"
            name="username"
            autocomplete="username"
            placeholder="Enter your username"
            value={username}
            disabled={busy}
            data-autofocus
            onInput={(e) => setUsername(e.currentTarget.value)}
          />
        </label>
        <label class="field">
          <span class="field__label">Password</span>
          <input
            class="input"
            type="password"
            ref={passwordField}
            name="password"
            autocomplete="current-password"
            placeholder="Enter your password"
            value={password}
            disabled={busy}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        <button type="submit" class="primary-button primary-button--wide" disabled={busy || !ready}>
          {busy ? 'Logging in...' : 'Login'}
        </button>
      </form>
      {state.loginError ? (
        <ErrorBox text={state.loginError} />
      ) : null}
      <div class="overlay__footer">
        {cancellable ? (
          <button type="button" class="text-button" disabled={!loginCancellable(state)} onClick={page.accounts.onCancelLogin}>
            Cancel
          </button>
        ) : null}
        <button type="button" class="text-button" disabled={busy} onClick={page.quit}>
          Quit Launcher
        </button>
      </div>
    </Overlay>
  );
}
