import type { Page } from '../logic/page';
import type { PageState } from '../logic/state';
import { Overlay } from './Overlay';

// Shown in place of the login when the launcher could not start: its own reason, and the way out.
export function StartupErrorOverlay({ page, state, inert }: { page: Page; state: PageState; inert: boolean }) {
  return (
    <Overlay name="startup" titleId="startup-title" inert={inert} alert>
      <h2 class="overlay__title" id="startup-title">
        Launcher Could Not Start
      </h2>
      <p class="overlay__text">The launcher stopped while starting up. Fix the cause below and start it again.</p>
      <div class="error-box" role="alert">
        {state.startupError}
      </div>
      <div class="overlay__footer">
        <button type="button" class="text-button" data-autofocus onClick={page.quit}>
          Quit Launcher
        </button>
      </div>
    </Overlay>
  );
}
