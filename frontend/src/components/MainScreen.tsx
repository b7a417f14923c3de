import logoUrl from '../assets/logo.svg';
import { useStore } from '../hooks';
import { pageStore } from '../state';
import { Background } from './Background';
import { Header } from './Header';

// The main screen: background, header, and the centre column with the logo. The news panel, the
// status bar and the overlays plug into this frame.
export function MainScreen() {
  const statusError = useStore(pageStore, (s) => s.statusError);
  return (
    <div class="screen">
      <Background />
      <Header />
      <main class="centre">
        <div class="logo">
          <img src={logoUrl} alt="Kestrune Launcher logo" draggable={false} />
        </div>
      </main>
      <footer class="status-bar" role="status">
        {statusError ? <span class="status-bar__error">{statusError}</span> : null}
      </footer>
    </div>
  );
}
