import { render } from 'preact';

import { bridge } from './bridge';
import { MainScreen } from './components/MainScreen';
import { startsDrag } from './drag';
import './styles.css';

// Developers (and the end-to-end tests) reach the bridge from the console.
(window as unknown as { kestrune: unknown }).kestrune = bridge();

document.addEventListener('mousedown', (event) => {
  if (!startsDrag({ button: event.button, target: event.target as Element | null })) return;
  document.body.classList.add('dragging');
  bridge()
    .shell.startDrag()
    .catch((err: unknown) => console.error('Failed to move window', err));
});
document.addEventListener('mouseup', () => document.body.classList.remove('dragging'));
// The page's own context menu stays off, as in the window.
document.addEventListener('contextmenu', (event) => event.preventDefault());

const root = document.getElementById('root');
if (root) render(<MainScreen />, root);

bridge()
  .shell.domReady()
  .catch((err: unknown) => console.error('Failed to announce that the page is ready', err));
