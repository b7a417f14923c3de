import { headerLinks } from '../config';
import type { Page } from '../logic/page';
import type { PageState } from '../logic/state';
import { AccountMenu } from './AccountMenu';
import { CrossIcon, DashIcon, GearIcon } from './Icons';

// The floating header: the link buttons on the left; the account menu and the window's buttons on
// the right. The bar itself is a drag region; its two button groups are not.
export function Header({ page, state }: { page: Page; state: PageState }) {
  return (
    <header class="header">
      <nav class="header__links" data-no-drag aria-label="Links">
        {headerLinks.map((link) => (
          <button key={link.label} type="button" class="header__link" onClick={() => page.openLink(link.label)}>
            {link.label}
          </button>
        ))}
      </nav>
      <div class="header__actions" data-no-drag>
        {state.loggedIn && state.activeAccount ? (
          <AccountMenu
            page={page}
            active={state.activeAccount}
            accounts={state.accounts}
            canAddAccount={state.canAddAccount}
          />
        ) : null}
        <button type="button" class="round-button" aria-label="Settings" title="Settings" onClick={page.settings.openSettings}>
          <GearIcon />
        </button>
        {/* A browser tab is no window of ours to minimise. */}
        {state.inWindow ? (
          <button type="button" class="round-button" aria-label="Minimize" title="Minimize" onClick={page.minimise}>
            <DashIcon />
          </button>
        ) : null}
        <button
          type="button"
          class="round-button round-button--close"
          aria-label="Close"
          title="Close"
          onClick={page.quit}
        >
          <CrossIcon />
        </button>
      </div>
    </header>
  );
}
