import { bridge } from '../bridge';
import { headerLinks } from '../config';
import { pageStore } from '../state';
import { CrossIcon, DashIcon, GearIcon } from './Icons';

function openLink(url: string) {
  bridge()
    .shell.openURL(url)
    .catch((err: unknown) => {
      console.error('Failed to open external URL', err);
      pageStore.set({ statusError: 'Unable to open external link.' });
    });
}

function minimise() {
  bridge()
    .shell.minimise()
    .catch((err: unknown) => console.error('Failed to minimise window', err));
}

function quit() {
  bridge()
    .shell.quit()
    .catch((err: unknown) => console.error('Failed to quit application', err));
}

// The floating header: the link buttons on the left, the window's buttons on the right. The bar
// itself is a drag region; its two button groups are not.
export function Header() {
  return (
    <header class="header">
      <nav class="header__links" data-no-drag>
        {headerLinks.map((link) => (
          <button key={link.label} type="button" class="header__link" onClick={() => openLink(link.url)}>
            {link.label}
          </button>
        ))}
      </nav>
      <div class="header__actions" data-no-drag>
        <button
          type="button"
          class="round-button"
          aria-label="Settings"
          title="Settings"
          onClick={() => pageStore.set({ settingsOpen: true })}
        >
          <GearIcon />
        </button>
        <button type="button" class="round-button" aria-label="Minimize" title="Minimize" onClick={minimise}>
          <DashIcon />
        </button>
        <button type="button" class="round-button round-button--close" aria-label="Close" title="Close" onClick={quit}>
          <CrossIcon />
        </button>
      </div>
    </header>
  );
}
