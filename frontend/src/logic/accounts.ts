// The accounts: the sign-in, the account menu (switch, add, sign out) and the poll that notices
// when the last account has gone.

import { Controller, message, type PageContext } from './context';
import type { FolderController } from './folder';
import { type PageState, toAccount, toAccounts } from './state';

export const POLL_INTERVAL_MS = 5000;

// The login can be left without signing in only while an account is stored to go back to; the
// first sign-in cannot.
export function loginCancellable(s: PageState): boolean {
  return s.accounts.length > 0 && !s.loginLoading;
}

export class AccountsController extends Controller {
  constructor(
    context: PageContext,
    private readonly folder: FolderController,
  ) {
    super(context);
  }

  startPoll(): void {
    this.context.every(POLL_INTERVAL_MS, () => void this.pollAccounts());
  }

  // Start-up: the stored accounts, or the login when there are none. Resolves to whether the
  // next steps of start-up (folder, debug state) apply: only when accounts are stored.
  async loadAtStart(): Promise<boolean> {
    try {
      if (await this.launcher.call('HasAccounts')) {
        await this.loadAccounts();
      } else {
        this.set({ loginOpen: true, loggedIn: false });
      }
    } catch (err) {
      console.error('Failed to check accounts', err);
      this.set({ loginOpen: true, loggedIn: false });
    }
    try {
      return (await this.launcher.call('HasAccounts')) === true;
    } catch {
      return false;
    }
  }

  private async loadAccounts(): Promise<void> {
    const L = this.launcher;
    try {
      const accounts = toAccounts(await L.call('GetAccounts'));
      const active = toAccount(await L.call('GetActiveAccount'));
      const canAdd = (await L.call('CanAddAccount')) === true;
      this.set({ accounts, activeAccount: active, canAddAccount: canAdd, loggedIn: active !== null });
    } catch (err) {
      console.error('Failed to load accounts', err);
      this.set({ loggedIn: false, activeAccount: null, accounts: [] });
    }
  }

  onLogin = async (username: string, password: string): Promise<void> => {
    if (username.trim() === '' || password.trim() === '' || this.state.loginLoading) return;
    this.set({ loginLoading: true, loginError: null });
    try {
      await this.launcher.call('Login', username.trim(), password);
      await this.loadAccounts();
      this.set({ loginOpen: false, loginError: null });
      await this.folder.load();
    } catch (err) {
      console.error('Login failed', err);
      this.set({ loginError: message(err) });
    } finally {
      this.set({ loginLoading: false });
    }
  };

  onSwitchAccount = async (id: string): Promise<void> => {
    const chosen = this.state.accounts.find((a) => a.id === id);
    if (chosen?.needsSignIn) {
      this.set({ loginError: null, loginOpen: true, loginUsername: chosen.username });
      return;
    }
    try {
      await this.launcher.call('SwitchAccount', id);
      await this.loadAccounts();
    } catch (err) {
      console.error('Failed to switch account', err);
      this.set({ statusError: message(err) });
    }
  };

  onAddAccount = (): void => {
    this.set({ loginError: null, loginOpen: true, loginUsername: '' });
  };

  // Back to the main screen as it was, from "Add Account".
  onCancelLogin = (): void => {
    if (this.state.loginOpen && loginCancellable(this.state)) this.set({ loginOpen: false, loginError: null });
  };

  onLogout = async (id: string): Promise<void> => {
    try {
      await this.launcher.call('Logout', id);
      await this.loadAccounts();
      if ((await this.launcher.call('HasAccounts')) !== true) this.set({ loginOpen: true });
    } catch (err) {
      console.error('Failed to logout', err);
      this.set({ statusError: message(err) });
    }
  };

  // Notices when the last account has gone (signed out elsewhere, or dropped at start-up).
  private async pollAccounts(): Promise<void> {
    try {
      if ((await this.launcher.call('HasAccounts')) === false) {
        this.set({ loggedIn: false, activeAccount: null, accounts: [], loginOpen: true, folderConfigured: false });
      }
    } catch (err) {
      console.error('Failed to check account status', err);
    }
  }
}
