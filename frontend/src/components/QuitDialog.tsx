import type { Page } from '../logic/page';
import { Overlay } from './Overlay';

export const QUIT_QUESTION = 'An update is in progress. Quit anyway? Downloaded files are kept.';

// Asked when Close is pressed while a download runs, in the style of the launcher's messages.
export function QuitDialog({ page, inert }: { page: Page; inert: boolean }) {
  return (
    <Overlay name="quit" titleId="quit-title" inert={inert} onEscape={page.cancelQuit} noDrag="card" alert>
      <h2 class="overlay__title" id="quit-title">
        Quit Kestrune Launcher?
      </h2>
      <p class="overlay__text message__text">{QUIT_QUESTION}</p>
      <div class="button-row">
        <button type="button" class="primary-button" onClick={page.confirmQuit}>
          Quit
        </button>
        <button type="button" class="panel-button" data-autofocus onClick={page.cancelQuit}>
          Cancel
        </button>
      </div>
    </Overlay>
  );
}
