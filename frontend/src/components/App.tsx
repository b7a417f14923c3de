import { useEffect, useRef } from 'preact/hooks';

import logoUrl from '../assets/logo.svg';
import { focusInto } from '../focus';
import { useStore } from '../hooks';
import { type DialogQueue, INSTALLING_UPDATE } from '../logic/dialogs';
import type { Page } from '../logic/page';
import { type Layer, openLayers } from '../logic/layers';
import { Background } from './Background';
import { ClosedOverlay } from './ClosedOverlay';
import { FolderOverlay } from './FolderOverlay';
import { Header } from './Header';
import { LoginOverlay } from './LoginOverlay';
import { MessageDialog } from './MessageDialog';
import { NewsPanel } from './NewsPanel';
import { ProcessDialog } from './ProcessDialog';
import { QuitDialog } from './QuitDialog';
import { SettingsOverlay } from './SettingsOverlay';
import { StartupErrorOverlay } from './StartupErrorOverlay';
import { StatusBar } from './StatusBar';

// The one screen: background, header, logo and news, status bar, and the overlays stacked over
// them. Only the top layer can be reached; everything under it is inert.
export function App({ page, dialogs }: { page: Page; dialogs: DialogQueue }) {
  const state = useStore(page.store, (s) => s);
  const messages = useStore(dialogs.store, (s) => s.queue);
  const installing = useStore(dialogs.store, (s) => s.installing);
  const layers = openLayers(state, messages.length, installing);
  const top = layers.at(-1) ?? null;
  const inert = (layer: Layer) => top !== layer;
  const rootRef = useRef<HTMLDivElement>(null);

  // When the top layer changes and the focus was left behind (under an inert layer, or on the
  // page itself), it moves into the layer now on top.
  useEffect(() => {
    const root = rootRef.current;
    if (!root || !top) return;
    const layer = root.querySelector<HTMLElement>(`.overlay--${top}`);
    const active = document.activeElement;
    if (layer && (!active || active === document.body || !layer.contains(active))) focusInto(layer);
  }, [top]);

  return (
    <div class="screen" ref={rootRef}>
      <Background />
      {/* In reading order, which is also the keyboard's: header, news, status bar. The stacking
          is the style sheet's. */}
      <div class="screen__main" inert={top !== null}>
        <Header page={page} state={state} />
        <main class="centre">
          <div class="logo">
            <img src={logoUrl} alt="Kestrune Launcher logo" draggable={false} />
          </div>
          <NewsPanel page={page} state={state} />
        </main>
        <StatusBar page={page} state={state} />
        {state.notice ? (
          <div class="notice" role="status">
            {state.notice}
          </div>
        ) : null}
      </div>
      {layers.includes('startup') ? <StartupErrorOverlay page={page} state={state} inert={inert('startup')} /> : null}
      {layers.includes('login') ? <LoginOverlay page={page} state={state} inert={inert('login')} /> : null}
      {layers.includes('folder') ? <FolderOverlay page={page} state={state} inert={inert('folder')} /> : null}
      {layers.includes('process') ? <ProcessDialog page={page} state={state} inert={inert('process')} /> : null}
      {layers.includes('settings') ? <SettingsOverlay page={page} state={state} inert={inert('settings')} /> : null}
      {layers.includes('quit') ? <QuitDialog page={page} inert={inert('quit')} /> : null}
      {layers.includes('closed') ? <ClosedOverlay text={installing ? INSTALLING_UPDATE : undefined} /> : null}
      {messages[0] && layers.includes('message') ? <MessageDialog key={messages[0].id} dialog={messages[0]} onAnswer={dialogs.answer} /> : null}
    </div>
  );
}
