import {
  buttonDisabled,
  buttonLabel,
  leftDetail,
  progressComplete,
  progressPercent,
  rightDetail,
  statusText,
} from '../logic/panel';
import { gameRunningText } from '../logic/game';
import type { Page } from '../logic/page';
import type { PageState } from '../logic/state';
import { ErrorBox } from './ErrorBox';

// The status bar along the bottom edge: status line, primary button, progress and details.
export function StatusBar({ page, state }: { page: Page; state: PageState }) {
  const percent = progressPercent(state);
  const done = progressComplete(state);
  const game = gameRunningText(state.runningClients);
  return (
    <footer class="status-bar">
      <div class="status-bar__content">
        <div class="status-bar__top">
          <div>
            <div class="status-bar__label-row">
              <div class="status-bar__label" id="status-label">
                Launcher Status
              </div>
              {game ? (
                <div class="status-bar__game" aria-live="polite">
                  {game}
                </div>
              ) : null}
            </div>
            <div
              class={state.statusError ? 'status-bar__text status-bar__text--error' : 'status-bar__text'}
              role="status"
              aria-live="polite"
              aria-labelledby="status-label"
            >
              {statusText(state)}
            </div>
          </div>
          <button
            type="button"
            class="primary-button status-bar__action"
            disabled={buttonDisabled(state)}
            onClick={() => void page.update.onPrimary()}
          >
            {buttonLabel(state)}
          </button>
        </div>
        <div
          class="progress"
          role="progressbar"
          aria-label="Update progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
        >
          <div class={done ? 'progress__fill progress__fill--done' : 'progress__fill'} style={{ width: `${percent}%` }} />
        </div>
        <div class="status-bar__details">
          <span>{leftDetail(state)}</span>
          <span>{rightDetail(state)}</span>
        </div>
        {state.statusError ? (
          <ErrorBox text={state.statusError} variant="status" gameFolder={state.folderInfo?.current} />
        ) : null}
      </div>
    </footer>
  );
}
