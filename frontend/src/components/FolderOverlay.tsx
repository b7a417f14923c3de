import type { Page } from '../logic/page';
import type { PageState } from '../logic/state';
import { ErrorBox } from './ErrorBox';
import { FolderField } from './FolderField';
import { Overlay } from './Overlay';

export function FolderOverlay({ page, state, inert }: { page: Page; state: PageState; inert: boolean }) {
  const saving = state.folderSaving;
  const submit = (event: Event) => {
    event.preventDefault();
    void page.folder.onFolderContinue();
  };
  return (
    <Overlay name="folder" titleId="folder-title" inert={inert}>
      <h2 class="overlay__title" id="folder-title">
        Select Game Folder
      </h2>
      <p class="overlay__text">
        If you have Kestrune downloaded already, please select the folder where it is located.
        <br />
        If not, please select a folder where the game will be installed.
      </p>
      <form class="form" onSubmit={submit}>
        <div class="field">
          <span class="field__label" aria-hidden="true">
            Game Folder
          </span>
          <FolderField
            page={page}
            overlay="folder"
            label="Game Folder"
            value={state.folderInput}
            busy={saving}
            placeholder={'C:\\\\Games\\\\NosTale'}
            autofocus
          />
        </div>
        {state.folderInfo?.suggested ? <div class="field__hint">Suggested: {state.folderInfo.suggested}</div> : null}
        <button
          type="submit"
          class="primary-button primary-button--wide"
          disabled={saving || state.folderInput.trim() === ''}
        >
          {saving ? 'Saving...' : 'Continue'}
        </button>
      </form>
      {state.folderDialogError ? (
        <ErrorBox text={state.folderDialogError} />
      ) : null}
      <div class="overlay__footer">
        <button type="button" class="text-button" onClick={page.quit}>
          Quit Launcher
        </button>
      </div>
    </Overlay>
  );
}
