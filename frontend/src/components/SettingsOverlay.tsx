import type { JSX } from 'preact';

import type { Page } from '../logic/page';
import { formatSpeedLimit, LOG_NEXT_LAUNCH, logWaitsForNextLaunch, repairFinding, speedLimitHasUnit } from '../logic/settings';
import type { PageState, SettingsControl } from '../logic/state';
import { ErrorBox } from './ErrorBox';
import { FolderField } from './FolderField';
import { CrossIcon } from './Icons';
import { Overlay } from './Overlay';
import { SupportReportButton } from './SupportReportButton';

// After a repair that found files to download, the next step is the status bar's "Start Update".
const primaryButton = () => document.querySelector<HTMLElement>('.status-bar__action');

export function SettingsOverlay({ page, state, inert }: { page: Page; state: PageState; inert: boolean }) {
  const s = state;
  const save = (event: Event) => {
    event.preventDefault();
    void page.settings.onSettingsSave();
  };
  // A failure shows right under the control that failed: what lies above it, the control under
  // the pointer included, stays where it was (the card is anchored at its top).
  const errorAt = (control: SettingsControl) => {
    const text = s.settingsErrors[control];
    return text ? <ErrorBox text={text} variant="inline" /> : null;
  };
  return (
    <Overlay
      name="settings"
      titleId="settings-title"
      inert={inert}
      onEscape={page.settings.closeSettings}
      returnFocus={s.repairFound ? primaryButton : undefined}
      noDrag="all"
    >
      {/* The header stays in place; only the body scrolls, should it ever need to. */}
      <div class="settings__header">
        <h2 class="overlay__title" id="settings-title">
          Settings
        </h2>
        <button
          type="button"
          class="round-button round-button--small"
          aria-label="Close settings"
          onClick={page.settings.closeSettings}
        >
          <CrossIcon />
        </button>
      </div>
      <div class="settings__body">
        <div class="settings__column">
          <section class="settings__section" aria-labelledby="settings-folder">
            <h3 class="section-label" id="settings-folder">
              Game Folder
            </h3>
            <form class="form form--tight" onSubmit={save}>
              <FolderField
                page={page}
                overlay="settings"
                label="Game Folder"
                value={s.folderInput}
                busy={s.settingsSaving}
              />
              {errorAt('folder')}
              <button
                type="submit"
                class="primary-button primary-button--wide"
                disabled={s.settingsSaving || s.folderInput.trim() === ''}
              >
                {s.settingsSaving ? 'Saving...' : 'Save'}
              </button>
            </form>
          </section>
          <SpeedLimitSection page={page} state={s} />
        </div>
        <div class="settings__column">
          <MaintenanceSection page={page} state={s} errorAt={errorAt} />
          <DebugSection page={page} state={s} errorAt={errorAt} />
        </div>
      </div>
    </Overlay>
  );
}

type ErrorAt = (control: SettingsControl) => JSX.Element | null;

function MaintenanceSection({ page, state: s, errorAt }: { page: Page; state: PageState; errorAt: ErrorAt }) {
  const repairDisabled = !s.folderConfigured || s.checking || s.repairing || s.updateStatus === 'downloading';
  return (
    <section class="settings__section" aria-labelledby="settings-maintenance">
      <h3 class="section-label" id="settings-maintenance">
        Maintenance
      </h3>
      <button type="button" class="panel-button" disabled={repairDisabled} onClick={() => void page.settings.onRepair()}>
        {s.repairing ? 'Repairing...' : 'Repair Installation'}
      </button>
      {s.repairMessage ? (
        <div class="message-box" role="status">
          {s.repairMessage}
          {s.repairFound !== null ? <span class="message-box__line">{repairFinding(s.repairFound)}</span> : null}
        </div>
      ) : null}
      <button type="button" class="panel-button" disabled={!s.folderConfigured} onClick={() => void page.settings.onOpenConfig()}>
        Open NosTale Config
      </button>
      {errorAt('config')}
      <button
        type="button"
        class="panel-button panel-button--danger"
        disabled={s.killingProcesses}
        onClick={() => void page.settings.onKillProcesses()}
      >
        {s.killingProcesses ? 'Closing...' : 'Close Game Processes'}
      </button>
      {errorAt('kill')}
    </section>
  );
}

function DebugSection({ page, state: s, errorAt }: { page: Page; state: PageState; errorAt: ErrorAt }) {
  // Opening the log while it waits for the next launch says so beside the button, as a note.
  const logNote = s.settingsErrors.log === LOG_NEXT_LAUNCH;
  return (
    <section class="settings__section" aria-labelledby="settings-debug">
      <h3 class="section-label" id="settings-debug">
        Debug
      </h3>
      <label class="toggle-row">
        <span>Enable Logging</span>
        <input
          type="checkbox"
          class="toggle-row__box"
          checked={s.debugEnabled}
          onClick={(event) => {
            // The box changes only once the launcher has stored the choice.
            event.preventDefault();
            void page.settings.onToggleDebug();
          }}
        />
      </label>
      {logWaitsForNextLaunch(s) && !logNote ? (
        <div class="settings__note" role="status">
          {LOG_NEXT_LAUNCH}
        </div>
      ) : null}
      {errorAt('debug')}
      <button type="button" class="panel-button" onClick={() => void page.settings.onOpenLogFile()}>
        Open Log File
      </button>
      {logNote ? (
        <div class="settings__note" role="status">
          {LOG_NEXT_LAUNCH}
        </div>
      ) : (
        errorAt('log')
      )}
      <SupportReportButton page={page} />
    </section>
  );
}

// The download speed limit: a field in MB/s (empty for none) applied by its button; the limit in
// effect is shown under the field's name.
function SpeedLimitSection({ page, state: s }: { page: Page; state: PageState }) {
  const error = s.settingsErrors.limit;
  const apply = (event: Event) => {
    event.preventDefault();
    void page.settings.onApplySpeedLimit();
  };
  return (
    <section class="settings__section" aria-labelledby="settings-downloads">
      <h3 class="section-label" id="settings-downloads">
        Downloads
      </h3>
      <form class="limit-row" onSubmit={apply}>
        <label class="limit-row__label" for="speed-limit-input">
          Download speed limit
          <span class="limit-row__current">{formatSpeedLimit(s.speedLimit)}</span>
        </label>
        <input
          id="speed-limit-input"
          class="input limit-row__input"
          type="text"
          inputmode="decimal"
          placeholder="Off"
          value={s.speedLimitInput}
          spellcheck={false}
          onInput={(e) => page.settings.setSpeedLimitInput(e.currentTarget.value)}
        />
        <span class="limit-row__unit">{speedLimitHasUnit(s.speedLimitInput) ? '' : 'MB/s'}</span>
        <button type="submit" class="panel-button limit-row__apply" disabled={s.speedLimitSaving}>
          {s.speedLimitSaving ? 'Saving...' : 'Apply'}
        </button>
      </form>
      {error ? <ErrorBox text={error} variant="inline" /> : null}
    </section>
  );
}
