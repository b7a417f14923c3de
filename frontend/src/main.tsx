import { render } from 'preact';

import { bridge } from './bridge';
import { App } from './components/App';
import { startsDrag } from './drag';
import { LauncherEvent } from './events';
import { DialogQueue } from './logic/dialogs';
import { Page } from './logic/page';
import { initialPageState } from './logic/state';
import { createStore } from './logic/store';
import './styles.css';

const launcher = bridge();
// Developers (and the end-to-end tests) reach the bridge from the console.
(window as unknown as { kestrune: unknown }).kestrune = launcher;

document.addEventListener('mousedown', (event) => {
  if (!startsDrag({ button: event.button, target: event.target as Element | null })) return;
  document.body.classList.add('dragging');
  launcher.shell.startDrag().catch((err: unknown) => console.error('Failed to move window', err));
});
document.addEventListener('mouseup', () => document.body.classList.remove('dragging'));
// The page's own context menu stays off, as in the window.
document.addEventListener('contextmenu', (event) => event.preventDefault());

const page = new Page(createStore(initialPageState()), launcher);
const dialogs = new DialogQueue(launcher);
dialogs.listen();
launcher.onGone(page.launcherGone);
// In a browser's application-mode window the launcher may not be the browser's parent, so it asks
// the page to close the window it is in (a tab the player opened ignores this).
launcher.on(LauncherEvent.shellClose, () => window.close());

const root = document.getElementById('root');
if (root) {
  render(<App page={page} dialogs={dialogs} />, root);
  document.getElementById('boot')?.remove();
}
page.start();
// Answers that arrive after the page has gone change nothing.
window.addEventListener('pagehide', () => page.dispose());

// The launcher's DOM-ready hook turns its events on; the stream is connected first so that none
// of them is missed.
void launcher
  .eventsConnected(2000)
  .then(() => launcher.shell.domReady())
  .catch((err: unknown) => console.error('Failed to announce that the page is ready', err));
