import type { Page } from '../logic/page';
import { FolderIcon } from './Icons';

interface Props {
  page: Page;
  overlay: 'folder' | 'settings';
  value: string;
  busy: boolean;
  placeholder?: string;
  label: string;
  autofocus?: boolean;
}

// The game folder text field with the folder-picker button inside its right end. Both overlays
// edit the same text.
export function FolderField({ page, overlay, value, busy, placeholder, label, autofocus }: Props) {
  return (
    <div class="folder-field">
      <input
        class="input folder-field__input"
        type="text"
        aria-label={label}
        placeholder={placeholder}
        value={value}
        spellcheck={false}
        data-autofocus={autofocus ? true : undefined}
        onInput={(e) => page.folder.setFolderInput(e.currentTarget.value)}
      />
      <button
        type="button"
        class="folder-field__browse"
        aria-label="Browse for game folder"
        title="Browse"
        disabled={busy}
        onClick={() => void page.folder.chooseFolder(overlay)}
      >
        <FolderIcon />
      </button>
    </div>
  );
}
