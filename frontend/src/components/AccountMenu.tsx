import { useLayoutEffect, useRef, useState } from 'preact/hooks';

import type { Page } from '../logic/page';
import type { Account } from '../logic/state';
import { ChevronIcon, PersonIcon, PlusIcon } from './Icons';

interface Props {
  page: Page;
  active: Account;
  accounts: Account[];
  canAddAccount: boolean;
}

// The header's account button and its drop-down menu. The open state lives only here; a press
// outside the menu and its button, or Escape, closes it.
export function AccountMenu({ page, active, accounts, canAddAccount }: Props) {
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const others = accounts.filter((a) => a.id !== active.id);

  // Listened to from the moment the menu opens, like the overlays' keys.
  useLayoutEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Escape') return;
      setOpen(false);
      button.current?.focus();
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const closeThen = (action: () => void) => () => {
    setOpen(false);
    button.current?.focus();
    action();
  };

  return (
    <div class="account" ref={root} data-no-drag>
      <button
        ref={button}
        type="button"
        class="account__button"
        aria-haspopup="true"
        aria-expanded={open}
        aria-controls="account-menu"
        onClick={() => setOpen(!open)}
      >
        <PersonIcon />
        <span class="account__name">{active.username}</span>
        <span class={open ? 'account__chevron account__chevron--open' : 'account__chevron'}>
          <ChevronIcon />
        </span>
      </button>
      {open ? (
        <div class="account__menu card" id="account-menu" role="group" aria-label="Accounts">
          <section class="account__section">
            <div class="section-label">Active Account</div>
            <div class="account__row">
              {active.needsSignIn ? (
                <button
                  type="button"
                  class="account__switch"
                  aria-label={`Sign in again to ${active.username}`}
                  onClick={closeThen(() => void page.accounts.onSwitchAccount(active.id))}
                >
                  {active.username} (sign in again)
                </button>
              ) : (
                <span class="account__user">{active.username}</span>
              )}
              <button
                type="button"
                class="text-button text-button--danger"
                aria-label={`Logout ${active.username}`}
                onClick={closeThen(() => void page.accounts.onLogout(active.id))}
              >
                Logout
              </button>
            </div>
          </section>
          {others.length > 0 ? (
            <section class="account__section">
              <div class="section-label">Other Accounts</div>
              {others.map((account) => (
                <div class="account__row" key={account.id}>
                  <button
                    type="button"
                    class="account__switch"
                    aria-label={
                      account.needsSignIn ? `Sign in again to ${account.username}` : `Switch to ${account.username}`
                    }
                    onClick={closeThen(() => void page.accounts.onSwitchAccount(account.id))}
                  >
                    {account.needsSignIn ? `${account.username} (sign in again)` : account.username}
                  </button>
                  <button
                    type="button"
                    class="text-button text-button--danger"
                    aria-label={`Logout ${account.username}`}
                    onClick={() => void page.accounts.onLogout(account.id)}
                  >
                    Logout
                  </button>
                </div>
              ))}
            </section>
          ) : null}
          <section class="account__section">
            {canAddAccount ? (
              <button type="button" class="account__add" onClick={closeThen(page.accounts.onAddAccount)}>
                <PlusIcon />
                Add Account
              </button>
            ) : (
              <div class="account__limit">Maximum accounts limit reached</div>
            )}
          </section>
        </div>
      ) : null}
    </div>
  );
}
