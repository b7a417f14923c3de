import type { Page } from '../logic/page';
import type { PageState } from '../logic/state';
import { WarningIcon } from './Icons';
import { Overlay } from './Overlay';

// Asks to close a running game client before an update.
export function ProcessDialog({ page, state, inert }: { page: Page; state: PageState; inert: boolean }) {
  return (
    <Overlay
      name="process"
      titleId="process-title"
      inert={inert}
      noDrag="card"
      alert
      onEscape={page.update.onProcessCancel}
    >
      <div class="process__head">
        <span class="process__badge">
          <WarningIcon />
        </span>
        <h2 class="overlay__title process__title" id="process-title">
          Game Client Running
        </h2>
      </div>
      <p class="overlay__text">
        The game client <strong class="process__name">({state.processName})</strong> is currently running.
      </p>
      <p class="overlay__text">
        The game must be closed before updating to prevent file conflicts and ensure a successful update.
      </p>
      <p class="overlay__text process__question">Would you like to close the game and continue with the update?</p>
      <div class="button-row">
        <button type="button" class="panel-button" onClick={page.update.onProcessCancel}>
          Cancel
        </button>
        <button
          type="button"
          class="warning-button"
          data-autofocus
          onClick={() => void page.update.onProcessCloseAndUpdate()}
        >
          Close Game &amp; Update
        </button>
      </div>
    </Overlay>
  );
}
